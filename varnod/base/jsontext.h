#pragma once
// Texts that travel inside JSON: the robot's information texts are sent as
// the JSON value they hold, or, when they hold none, as a JSON string.

#include <QByteArray>

// The text as a JSON string literal, quotes included ("a\nb" for a, line
// break, b), zero bytes included. Bytes that are not UTF-8 become U+FFFD.
QByteArray jsonString(const QByteArray& text);

// True when the text is one JSON value in UTF-8 (an object, an array, a
// string, a number, true, false or null), blanks around it allowed.
bool isJsonValue(const QByteArray& text);

// The text as is when it is a JSON value, else its JSON string; an empty
// text stays empty.
QByteArray asJsonValue(const QByteArray& text);
