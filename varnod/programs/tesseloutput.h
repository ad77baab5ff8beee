#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// Splits one chunk of interpreter output into lines and sorts them: variable
// report lines ("## name;;value ##") update globalVars, other non-empty lines
// are appended to output, which keeps at most maxLines lines (the newest).
// A last line without a line end counts as a line.
void parseTesselOutput(const QString& chunk, QMap<QString, QString>& globalVars,
                       QStringList& output, int maxLines);

// Joins a program's output as it arrives in reads of any size and hands out
// whole lines only: an unfinished last line waits for its line end, or for
// the end of the program (takeRest). A pending line that grows beyond
// maxPendingBytes without a line end is handed out as it is, so a program
// that never ends its line cannot fill the memory.
class TesselLineBuffer
{
public:
    static constexpr int maxPendingBytes = 64 * 1024;

    // Adds one read; returns the lines it completed, line ends included
    // (empty when it completed none).
    QByteArray append(const QByteArray& bytes);

    // The unfinished last line, now that no more output comes; the buffer is
    // empty afterwards.
    QByteArray takeRest();

    void clear();

private:
    QByteArray pending;
};
