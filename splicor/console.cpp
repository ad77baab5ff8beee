/*
 * Encodes, writes and flushes each line through one shared helper.
 */
#include "console.h"

#include <cstdio>

namespace {

void printLine(std::FILE* stream, const QString& line)
{
    QByteArray bytes = line.toUtf8();
    // Added before the write, so one fwrite carries the whole line.
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void printOut(const QString& line)
{
    printLine(stdout, line);
}

void printError(const QString& line)
{
    printLine(stderr, line);
}
