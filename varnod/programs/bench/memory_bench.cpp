// Runs a tessel program that prints many lines through ScriptRunner and
// prints this process's memory (VmRSS, VmHWM) before and after.
//   programs_memory_bench [LINES [OUTPUT_MAX_SIZE]]
#include "scriptrunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

// Returns -1 when the status file can't be opened or has no such field.
long statusKb(const char* field)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QString text = QString::fromLatin1(f.readAll());
    // The multiline option lets ^ match at the start of each line, not just of the whole text.
    // With field "VmRSS", the line "VmRSS:   5120 kB" gives 5120.
    const QRegularExpression re(QStringLiteral("^%1:\\s+(\\d+) kB").arg(field),
                                QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = re.match(text);
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

void runOnce(ScriptRunner& runner, const QString& path)
{
    const QByteArray body = QJsonDocument(QJsonObject{{"name", "chatter"}, {"suffix", "prog"}}).toJson();
    runner.startStopProgram(body);
    // The program may not be running yet when startStopProgram() returns. Without this first loop,
    // the second could end at once and nothing would be measured.
    while (!runner.isRunning(path)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    while (runner.isRunning(path)) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    // One more pass handles events still queued when the program stopped.
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // A count that is no number reads as 0, since toLong() returns 0 on failure.
    const long lines = args.size() > 1 ? args[1].toLong() : 100000;
    const QString maxSize = args.size() > 2 ? args[2] : QStringLiteral("20");

    QTemporaryDir dir;
    VarnodOptions::Tessel options;
    options.programPath = dir.path();
    options.interpreter = TESSEL_INTERPRETER;
    options.outputMaxSize = maxSize.toInt();
    options.globalVariableOutputInterval = 10;
    const QString path = dir.path() + "/chatter.prog";
    QFile program(path);
    if (!program.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    program.write(QStringLiteral("repeat %1\nadd i 1\n"
                                 "print line $i of a program that talks a lot, padded to about eighty characters\n"
                                 "end\n").arg(lines).toUtf8());
    // Closing flushes the text to disk before the interpreter opens the file.
    program.close();

    ScriptRunner runner(options);
    // A short warm-up run brings the allocator and Qt's process machinery to
    // their steady size.
    runOnce(runner, path);
    // Taken after the warm-up, so one-time allocations of the first run don't show up as growth.
    const long rssBefore = statusKb("VmRSS");
    // VmHWM is the peak so far and already includes the warm-up, so its change shows only how far
    // the second run went beyond that.
    const long hwmBefore = statusKb("VmHWM");

    QElapsedTimer timer;
    timer.start();
    runOnce(runner, path);
    const qint64 ms = timer.elapsed();

    const long rssAfter = statusKb("VmRSS");
    const long hwmAfter = statusKb("VmHWM");
    std::printf("lines printed per run: %ld, outputMaxSize: %s, kept lines: %d, variables: %d\n", lines,
                qPrintable(maxSize), int(runner.outputCopy().size()), int(runner.globalVarsCopy().size()));
    // For example, 100000 lines in 2000 ms make 50000 lines/s. The test on ms avoids a division by
    // zero when the run takes less than a millisecond.
    std::printf("second run took %lld ms (%.0f lines/s)\n", static_cast<long long>(ms),
                ms > 0 ? lines * 1000.0 / ms : 0.0);
    std::printf("VmRSS  before %ld kB, after %ld kB, change %+ld kB\n", rssBefore, rssAfter,
                rssAfter - rssBefore);
    std::printf("VmHWM  before %ld kB, after %ld kB, change %+ld kB\n", hwmBefore, hwmAfter,
                hwmAfter - hwmBefore);
    return 0;
}
