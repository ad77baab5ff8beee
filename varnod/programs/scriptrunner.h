#pragma once

#include <QByteArray>
#include "options.h"

#include <QEvent>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "tesseloutput.h"

#include <mutex>

// Runs tessel programs, one at a time, with the interpreter as a child
// process. Lives in the main thread: listener threads post starts to it as
// RunScriptNoWaitEvent and read its state under its mutexes.
//
// Lock order: readMutex before dataMutex; processMutex is never held
// together with another of them.
class ScriptRunner : public QObject
{
    Q_OBJECT
public:
    class RunScriptNoWaitEvent : public QEvent
    {
    public:
        RunScriptNoWaitEvent(const QString& command, const QStringList& arguments);

        QString command;
        QStringList arguments;
    };

    explicit ScriptRunner(const VarnodOptions::Tessel& options, QObject* parent = nullptr);
    ~ScriptRunner() override;

    // True when the interpreter runs with programPath among its arguments.
    bool isRunning(const QString& programPath) const;

    // Clears the last run's output and variables and posts the start of the
    // interpreter for programPath to the main thread; returns at once.
    void startProgram(const QString& programPath);

    // Body {"name", "suffix"}: stops the program when it runs, else starts
    // it. False for invalid JSON or a refused name.
    bool startStopProgram(const QByteArray& body);

    // JSON array of {"id", "name", "value"} in name order.
    QByteArray globalVarsJson() const;

    // JSON array of {"id", "value"}, oldest line first.
    QByteArray outputJson() const;

    QMap<QString, QString> globalVarsCopy() const;
    QStringList outputCopy() const;

    // Wires up and starts one process (main thread).
    void startProcess(QProcess* process, const QString& command, const QStringList& arguments);

public slots:
    void on_process_readyRead();
    void on_process_finished(int exitCode, QProcess::ExitStatus exitStatus);
    void on_process_error(QProcess::ProcessError error);
    void on_process_started();

protected:
    void customEvent(QEvent* event) override;

private:
    void runScriptNoWait(const QString& command, const QStringList& arguments);
    QString commandOf(const QObject* process) const;
    static void endProcess(QProcess* process);
    // Sorts whole output lines into variables and output (interpreter only)
    // and logs each at level 2. Called holding readMutex.
    void takeOutputLines(const QProcess* process, const QByteArray& lines);

    const QString interpreterPath;
    const QString programFolder;
    const int globalVariableOutputInterval;
    QMap<QString, QProcess*> processes;
    mutable std::mutex processMutex;
    mutable std::mutex dataMutex;
    QMap<QString, QString> globalVars;
    QStringList output;
    const int outputMaxSize;
    std::mutex readMutex;
    // The running program's unfinished last line (readMutex).
    TesselLineBuffer pendingOutput;
};
