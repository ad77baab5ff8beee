#pragma once
// Texts that travel inside JSON: the robot's information texts are sent as
// the JSON value they hold, or, when they hold none, as a JSON string; and
// numbers written without building a document.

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

// Appends the number as Qt's JSON writer writes a double value, byte for
// byte: the shortest digits that read back as the same double, in decimal
// form ("0.1", "-3", "1152921504606847000" for a whole number below 2^64)
// or with an exponent ("1e-05", "1.5e+300") where Qt's writer chooses one;
// "null" for NaN and the infinities (JSON has no such numbers); 0 for -0.
// Many times faster than QJsonDocument for long arrays of measurements.
void appendJsonNumber(QByteArray& out, double value);

// The longest text appendJsonNumber writes ("-2.2250738585072014e-308").
constexpr int maxJsonNumberLength = 24;

// The same text written at out, which has room for maxJsonNumberLength
// bytes; returns the end of what was written.
char* writeJsonNumber(char* out, double value);
