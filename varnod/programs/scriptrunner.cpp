/*
 * Starts and stops the interpreter as a child process and keeps what its program prints, so that
 * other threads can fetch it as JSON. A start travels from startProgram as a posted event through
 * customEvent to runScriptNoWait, which ends an earlier process of the same command before
 * startProcess launches the new one. Output comes back through on_process_readyRead, is joined
 * into whole lines by pendingOutput and sorted by takeOutputLines into globalVars and output. The
 * process map decides what counts as running, so an entry must leave it when its process ends or
 * fails to start.
 */
#include "scriptrunner.h"

#include "log.h"
#include "logtext.h"
#include "programname.h"
#include "tesseloutput.h"
#include "tsanannotate.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;
using zor::kestro::daemons::logVerbosity;
using zor::kestro::daemons::tsanAcquire;
using zor::kestro::daemons::tsanRelease;

// QEvent::User is the first type Qt leaves to applications, so other events may carry it too;
// customEvent therefore also checks the class.
ScriptRunner::RunScriptNoWaitEvent::RunScriptNoWaitEvent(const QString& command,
                                                         const QStringList& arguments)
    : QEvent(QEvent::User), command(command), arguments(arguments)
{
}

ScriptRunner::ScriptRunner(const VarnodOptions::Tessel& options, QObject* parent)
    : QObject(parent),
      interpreterPath(options.interpreter),
      programFolder(options.programPath),
      globalVariableOutputInterval(options.globalVariableOutputInterval),
      outputMaxSize(options.outputMaxSize)
{
}

ScriptRunner::~ScriptRunner()
{
    // The processes leave the map under the lock but are ended after it is released, because
    // endProcess may wait for seconds and isRunning needs the same mutex.
    QList<QProcess*> running;
    {
        std::lock_guard<std::mutex> lock(processMutex);
        running = processes.values();
        processes.clear();
    }
    for (QProcess* process : running) {
        endProcess(process);
    }
}

bool ScriptRunner::isRunning(const QString& programPath) const
{
    std::lock_guard<std::mutex> lock(processMutex);
    // The map is keyed by command, so the interpreter has at most one entry; value() gives null
    // when there is none.
    const QProcess* process = processes.value(interpreterPath);
    // Compares whole arguments as text, so a path spelled differently from the one given to
    // startProgram does not match.
    return process && process->arguments().contains(programPath);
}

void ScriptRunner::startProgram(const QString& programPath)
{
    {
        // Cleared already here, on the calling thread, so that a client asking right after the
        // start request does not get the previous run's results.
        std::lock_guard<std::mutex> lock(dataMutex);
        globalVars.clear();
        output.clear();
    }
    const int interval = globalVariableOutputInterval;
    QStringList arguments;
    // An interval of zero or less leaves the option out. With 100 the arguments become
    // "--global-variable-output-interval", "100", "-f" and the path.
    if (interval > 0) {
        arguments << QStringLiteral("--global-variable-output-interval") << QString::number(interval);
    }
    arguments << QStringLiteral("-f") << programPath;
    // The event must come from the heap: postEvent takes ownership and Qt deletes it after
    // delivery, so it must not be touched once posted.
    auto* event = new RunScriptNoWaitEvent(interpreterPath, arguments);
    // Read on the main thread once Qt's queue hands it over.
    tsanRelease(event);
    QCoreApplication::postEvent(this, event);
}

bool ScriptRunner::startStopProgram(const QByteArray& body)
{
    // Holds both the parsed names and the reason for a refusal, already escaped for the log.
    const NamedProgram program = programNamedIn(body);
    if (!program.error.isEmpty()) {
        logMessage(QStringLiteral("Error: ScriptRunner::startStopProgram - ") + program.error, 0);
        return false;
    }
    const QString path = programPath(programFolder, program.baseName, program.suffix);
    // isRunning locks processMutex itself, and a std::mutex cannot be locked twice by one thread,
    // so the lock below is taken only after it has returned.
    if (isRunning(path)) {
        logMessage(QStringLiteral("ScriptRunner::startStopProgram stopping %1").arg(logSafe(path)), 1);
        // The request runs on a listener thread and the process belongs to
        // the main thread, which reaps it and forgets its pid: the kill is
        // done there, so it can never hit a pid the system has reused.
        std::lock_guard<std::mutex> lock(processMutex);
        // Looked up again because the process may have ended since isRunning answered. Holding the
        // lock keeps the pointer valid until the call is queued: the main thread takes a process
        // out of the map under this mutex before deleting it.
        if (QProcess* process = processes.value(interpreterPath)) {
            QMetaObject::invokeMethod(process, "kill", Qt::QueuedConnection);
        }
    } else {
        logMessage(QStringLiteral("ScriptRunner::startStopProgram starting %1").arg(logSafe(path)), 1);
        startProgram(path);
    }
    // True means that the request was accepted; the kill or the start is still waiting in the main
    // thread's event queue.
    return true;
}

QMap<QString, QString> ScriptRunner::globalVarsCopy() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return globalVars;
}

QStringList ScriptRunner::outputCopy() const
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return output;
}

QByteArray ScriptRunner::globalVarsJson() const
{
    // Works on a copy, so dataMutex is not held while the JSON is built and the arrival of output
    // is not held up.
    const QMap<QString, QString> vars = globalVarsCopy();
    QJsonArray list;
    int id = 0;
    // QMap iterates in key order and the id is just the position: if "b" has id 1 and "a" is
    // reported later, "a" becomes 1 and "b" becomes 2.
    for (auto it = vars.cbegin(); it != vars.cend(); ++it) {
        QJsonObject entry;
        entry.insert(QStringLiteral("id"), ++id);
        entry.insert(QStringLiteral("name"), it.key());
        entry.insert(QStringLiteral("value"), it.value());
        list.append(entry);
    }
    return QJsonDocument(list).toJson(QJsonDocument::Indented);
}

QByteArray ScriptRunner::outputJson() const
{
    const QStringList lines = outputCopy();
    QJsonArray list;
    // Ids count from the oldest line still kept, so a line's id falls once parseTesselOutput drops
    // lines before it.
    int id = 0;
    for (const QString& line : lines) {
        QJsonObject entry;
        entry.insert(QStringLiteral("id"), ++id);
        entry.insert(QStringLiteral("value"), line);
        list.append(entry);
    }
    return QJsonDocument(list).toJson(QJsonDocument::Indented);
}

void ScriptRunner::customEvent(QEvent* event)
{
    if (event->type() == QEvent::User) {
        if (auto* run = dynamic_cast<RunScriptNoWaitEvent*>(event)) {
            // Counterpart of the tsanRelease in startProgram; it comes before the first read of
            // the event's fields.
            tsanAcquire(run);
            runScriptNoWait(run->command, run->arguments);
        }
    }
}

void ScriptRunner::runScriptNoWait(const QString& command, const QStringList& arguments)
{
    QProcess* previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(processMutex);
        // Taken out of the map first, so isRunning stops reporting the old program and the lock is
        // free while endProcess waits.
        previous = processes.take(command);
    }
    if (previous) {
        // Must come before the buffers are cleared below: once disconnected, the old process can
        // no longer add output to the new run.
        endProcess(previous);
    }
    // Lines the previous program printed after the start was requested
    // belong to the old run, and so does its unfinished line.
    {
        std::lock_guard<std::mutex> readLock(readMutex);
        pendingOutput.clear();
        std::lock_guard<std::mutex> dataLock(dataMutex);
        globalVars.clear();
        output.clear();
    }
    auto* process = new QProcess(this);
    // Listener threads read the arguments (isRunning) as soon as the process
    // is recorded; they are set before and never change afterwards.
    process->setProgram(command);
    process->setArguments(arguments);
    {
        std::lock_guard<std::mutex> lock(processMutex);
        processes.insert(command, process);
    }
    // Started after it is recorded, so that the slots can find its command, and with processMutex
    // released, because they lock it.
    startProcess(process, command, arguments);
}

void ScriptRunner::startProcess(QProcess* process, const QString& command, const QStringList& arguments)
{
    QStringList shown;
    for (const QString& argument : arguments) {
        shown << logSafe(argument);
    }
    // The arguments hold a program path that came from a request, hence the escaping above.
    logMessage(QStringLiteral(" ScriptRunner::startProcess %1 %2").arg(command, shown.join(QLatin1Char(' '))), 2);
    // Merges standard error into standard output, so a single readAll and a single line buffer
    // serve both.
    process->setProcessChannelMode(QProcess::MergedChannels);
    // All connections are made before start(), so that an early failure or a very short run is not
    // missed.
    connect(process, SIGNAL(readyReadStandardError()), this, SLOT(on_process_readyRead()));
    connect(process, SIGNAL(readyReadStandardOutput()), this, SLOT(on_process_readyRead()));
    connect(process, SIGNAL(started()), this, SLOT(on_process_started()));
    connect(process, SIGNAL(finished(int, QProcess::ExitStatus)), this,
            SLOT(on_process_finished(int, QProcess::ExitStatus)));
    connect(process, SIGNAL(errorOccurred(QProcess::ProcessError)), this,
            SLOT(on_process_error(QProcess::ProcessError)));
    // Written only when different: runScriptNoWait has set both already, and listener threads may
    // be reading the arguments by now, so setting them again would race with isRunning.
    if (process->program() != command) {
        process->setProgram(command);
    }
    if (process->arguments() != arguments) {
        process->setArguments(arguments);
    }
    process->start(QIODevice::ReadWrite);
}

// Kills a process that is no longer recorded and waits for its end; its
// signals no longer reach the runner.
void ScriptRunner::endProcess(QProcess* process)
{
    // waitForFinished can emit signals while it waits; without this, the slots would run in the
    // middle of the stop and take the old program's output.
    process->disconnect();
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        // Gives up after five seconds, which bounds how long the main thread can be blocked here.
        process->waitForFinished(5000);
    }
    delete process;
}

// Searches by value because a slot knows just its sender. Gives an empty string for a process that
// is no longer recorded.
QString ScriptRunner::commandOf(const QObject* process) const
{
    std::lock_guard<std::mutex> lock(processMutex);
    for (auto it = processes.cbegin(); it != processes.cend(); ++it) {
        if (it.value() == process) {
            return it.key();
        }
    }
    return QString();
}

void ScriptRunner::on_process_readyRead()
{
    std::lock_guard<std::mutex> readLock(readMutex);
    // sender() is null when the slot is called directly instead of through a signal.
    auto* process = qobject_cast<QProcess*>(sender());
    if (!process) {
        return;
    }
    // A line may arrive in several reads: only whole lines are taken.
    takeOutputLines(process, pendingOutput.append(process->readAll()));
}

void ScriptRunner::takeOutputLines(const QProcess* process, const QByteArray& lines)
{
    if (lines.isEmpty()) {
        return;
    }
    // Decoding after the lines are joined keeps a multi-byte character whole when two reads split
    // it, short of the buffer's size limit.
    const QString text = QString::fromLocal8Bit(lines);
    if (process->program() == interpreterPath) {
        std::lock_guard<std::mutex> dataLock(dataMutex);
        parseTesselOutput(text, globalVars, output, outputMaxSize);
    }
    // dataMutex is released by now, so logging does not hold up readers, and the text is not split
    // at all when nothing would be logged.
    if (logVerbosity() > 1) {
        // One log line per output line; a program prints what its author
        // chose, so each is escaped like client text.
        for (QString line : text.split(QLatin1Char('\n'))) {
            if (line.endsWith(QLatin1Char('\r'))) {
                line.chop(1);
            }
            if (!line.isEmpty()) {
                logMessage(logSafe(line), 2);
            }
        }
    }
}

void ScriptRunner::on_process_finished(int exitCode, QProcess::ExitStatus)
{
    QObject* process = sender();
    if (auto* ended = qobject_cast<QProcess*>(process)) {
        // The program has ended: what it printed last counts even without a
        // line end.
        std::lock_guard<std::mutex> readLock(readMutex);
        // The last read goes in before the rest is taken, which keeps the order. With "ab" pending
        // and "c\nde" read, append returns "abc\n" and takeRest adds "de".
        QByteArray lines = pendingOutput.append(ended->readAll());
        lines += pendingOutput.takeRest();
        takeOutputLines(ended, lines);
    }
    const QString command = commandOf(process);
    logMessage(QStringLiteral("ScriptRunner::on_process_finished %1 : exitcode = %2").arg(command).arg(exitCode), 2);
    {
        std::lock_guard<std::mutex> lock(processMutex);
        // Removes the entry only while it still belongs to this process. For an unrecorded process
        // the command is empty, the lookup yields null and nothing is removed.
        if (processes.value(command) == process) {
            processes.remove(command);
        }
    }
    if (process) {
        // Deleted later because the process is still inside the emission of its own signal.
        process->deleteLater();
    }
}

void ScriptRunner::on_process_error(QProcess::ProcessError error)
{
    QObject* process = sender();
    // Collected before the entry is removed, since both the log line and the removal below need
    // it.
    QStringList commands;
    {
        std::lock_guard<std::mutex> lock(processMutex);
        for (auto it = processes.cbegin(); it != processes.cend(); ++it) {
            if (it.value() == process) {
                commands << it.key();
            }
        }
    }
    // A killed program arrives here as Crashed and is just logged; its finished signal does the
    // cleaning up.
    logMessage(QStringLiteral("ScriptRunner::on_process_error %1 : error = %2")
                   .arg(commands.join(QLatin1Char(' ')))
                   .arg(static_cast<int>(error)),
               0);
    // A process that never started sends no finished signal: forget it here,
    // or its program would count as running for ever.
    if (error == QProcess::FailedToStart && process) {
        {
            std::lock_guard<std::mutex> lock(processMutex);
            for (const QString& command : commands) {
                if (processes.value(command) == process) {
                    processes.remove(command);
                }
            }
        }
        process->deleteLater();
    }
}

void ScriptRunner::on_process_started()
{
    logMessage(commandOf(sender()) + QStringLiteral(" : started"), 2);
}
