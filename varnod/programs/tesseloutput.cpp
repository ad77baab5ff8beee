/*
 * Turns the raw bytes a program prints into stored results. TesselLineBuffer holds back an
 * unfinished line between reads, and parseTesselOutput then sorts the finished text into variables
 * and plain output. The parser keeps no state of its own, so a report split over two chunks would
 * not be recognised without the buffer.
 */
#include "tesseloutput.h"

#include <QtGlobal>

void parseTesselOutput(const QString& chunk, QMap<QString, QString>& globalVars,
                       QStringList& output, int maxLines)
{
    const QLatin1String mark("##");
    const QVector<QStringRef> lines = chunk.splitRef(QLatin1Char('\n'));
    for (QStringRef line : lines) {
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        if (line.isEmpty()) {
            continue;
        }
        if (line.startsWith(mark) && line.endsWith(mark)) {
            // "## name;;value ##": three characters off each end. Shorter
            // lines leave nothing, which is no report.
            const QString content = line.size() >= 6 ? line.mid(3, line.size() - 6).toString() : QString();
            // "## a;;1 ##" leaves "a;;1" and stores a = 1. Any other number of parts is dropped,
            // and a marked line never reaches output.
            const QStringList parts = content.split(QStringLiteral(";;"), Qt::KeepEmptyParts);
            if (parts.size() == 2) {
                globalVars.insert(parts[0], parts[1]);
            }
            continue;
        }
        output.append(line.toString());
    }
    // A negative maximum counts as zero and keeps no lines.
    const int limit = qMax(0, maxLines);
    if (output.size() > limit) {
        output.erase(output.begin(), output.begin() + (output.size() - limit));
    }
}

QByteArray TesselLineBuffer::append(const QByteArray& bytes)
{
    pending += bytes;
    // With "ab" pending and "c\nde" added, "abc\n" is returned and "de" stays.
    const int end = pending.lastIndexOf('\n');
    QByteArray complete;
    if (end >= 0) {
        complete = pending.left(end + 1);
        pending.remove(0, end + 1);
    }
    // Appended after the completed lines, so the order of the output holds.
    if (pending.size() > maxPendingBytes) {
        complete += pending;
        pending.clear();
    }
    return complete;
}

QByteArray TesselLineBuffer::takeRest()
{
    QByteArray rest;
    rest.swap(pending);
    return rest;
}

void TesselLineBuffer::clear()
{
    pending.clear();
}
