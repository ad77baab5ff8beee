#pragma once

#include <QByteArray>

// True when body, read as JSON text, names a key twice in one object and an
// earlier value of that key is an array or an object. Qt's JSON parser loses
// the memory of such a value, so writes refuse these bodies before they are
// parsed; clients never need to send them.
bool hasRepeatedContainerKey(const QByteArray& body);
