#pragma once

#include <QString>

// Writes text and a line end in UTF-8 to standard output or standard error
// and flushes at once, so that trace and error lines keep their order.
void printOut(const QString& line);
void printError(const QString& line);
