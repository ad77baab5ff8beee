/*
 * Runs a daemon in a temporary directory and checks its standard error once the run is over.
 * launch() and runToEnd() both set the process up through prepare(); the first then polls the
 * port, the second waits for the exit. stopWith(), waitForEnd() and kill() lead to endOfRun(),
 * which reads the part of stderr.txt not checked before. The same object can be started again: it
 * keeps its directory, port and check position.
 */
#include "daemonprocess.h"

#include "sanitizerreport.h"
#include "httpclient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

namespace e2e {

// The port is chosen once per object, so a restarted daemon answers where its clients still look.
DaemonProcess::DaemonProcess(const QString& name, const QString& program)
    : name_(name)
    , program_(program)
    , port_(freeLoopbackPort())
{
}

DaemonProcess::~DaemonProcess()
{
    // Has to happen in the destructor body: stop() still reads stderr.txt, and tempDir_ removes
    // the directory when the members are destroyed.
    if (process_.state() != QProcess::NotRunning) {
        stop();
    }
}

QString DaemonProcess::dir() const { return tempDir_.path(); }
qint64 DaemonProcess::pid() const { return process_.processId(); }

bool DaemonProcess::writeFile(const QString& relativePath, const QByteArray& content)
{
    const QString path = dir() + "/" + relativePath;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    return file.write(content) == content.size();
}

bool DaemonProcess::writeSettingsFile(const QString& relativePath, const QMap<QString, QString>& values) const
{
    QFile file(dir() + "/" + relativePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        return false;
    }
    QTextStream out(&file);
    // Group the full keys under their headers; keys without a group come first.
    QMap<QString, QStringList> groups;
    for (auto it = values.begin(); it != values.end(); ++it) {
        // Splits at the first slash: "Camera/fps" gives group "Camera" and key "fps", while
        // "A/b/c" gives group "A" and key "b/c".
        const int slash = it.key().indexOf('/');
        const QString group = slash < 0 ? QString() : it.key().left(slash);
        const QString key = slash < 0 ? it.key() : it.key().mid(slash + 1);
        groups[group].append(key + "=" + it.value());
    }
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        if (!it.key().isEmpty()) {
            out << "[" << it.key() << "]\n";
        }
        for (const QString& line : it.value()) {
            out << line << "\n";
        }
        out << "\n";
    }
    return true;
}

void DaemonProcess::prepare(const QStringList& args)
{
    process_.setProgram(program_);
    process_.setArguments(args);
    process_.setWorkingDirectory(dir());
    // Append keeps the text of earlier runs; errorChecked_ is an offset into the whole file and
    // would be wrong after a truncation.
    process_.setStandardOutputFile(dir() + "/stdout.txt", QIODevice::Append);
    process_.setStandardErrorFile(dir() + "/stderr.txt", QIODevice::Append);
    process_.setStandardInputFile(QProcess::nullDevice());
    useTsanSuppressions(process_);
    if (!environment.isEmpty()) {
        // Builds on what useTsanSuppressions() may have set just before. If that is empty, the
        // test's own environment is copied first, because a process environment replaces the
        // inherited one instead of adding to it.
        QProcessEnvironment variables = process_.processEnvironment();
        if (variables.isEmpty()) {
            variables = QProcessEnvironment::systemEnvironment();
        }
        for (auto it = environment.begin(); it != environment.end(); ++it) {
            variables.insert(it.key(), it.value());
        }
        process_.setProcessEnvironment(variables);
    }
}

bool DaemonProcess::launch(const QStringList& args, int timeoutMs)
{
    if (program_.isEmpty() || !QFileInfo(program_).isExecutable() || port_ == 0) {
        return false;
    }
    prepare(args);
    process_.start();
    if (!process_.waitForStarted(timeoutMs)) {
        return false;
    }
    // A failed round waits up to 20 ms in waitForFinished(), which also makes an early exit end
    // the loop at once. With 15000 ms that is at most 750 rounds.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (waitForPort(port_, 0)) {
            return true;
        }
        if (process_.waitForFinished(20)) {
            endOfRun();
            return false;
        }
    }
    // The process is still running here; stop(), kill() or the destructor ends it.
    return false;
}

int DaemonProcess::runToEnd(const QStringList& args, int timeoutMs)
{
    if (program_.isEmpty()) {
        return -1;
    }
    prepare(args);
    process_.start();
    return waitForEnd(timeoutMs);
}

int DaemonProcess::stopWith(int signalNumber, int timeoutMs)
{
    // The run may have ended by itself; its standard error still gets its check.
    if (process_.state() == QProcess::NotRunning) {
        endOfRun();
        return -1;
    }
    ::kill(pid_t(process_.processId()), signalNumber);
    return waitForEnd(timeoutMs);
}

int DaemonProcess::waitForEnd(int timeoutMs)
{
    if (!process_.waitForFinished(timeoutMs)) {
        kill();
        return -1;
    }
    return endOfRun();
}

void DaemonProcess::kill()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
    endOfRun();
}

bool DaemonProcess::isRunning()
{
    if (process_.state() == QProcess::NotRunning) {
        return false;
    }
    // state() alone can lag behind a process that has just exited; waiting 0 ms lets QProcess
    // notice the exit.
    return !process_.waitForFinished(0);
}

int DaemonProcess::endOfRun()
{
    const QString errors = standardError();
    // With 100 characters checked earlier and 140 in the file now, this takes the last 40, so a
    // finding fails the test once and not again after later runs.
    const QString fresh = errors.mid(errorChecked_);
    errorChecked_ = errors.size();
    expectNoSanitizerReport(name_, fresh);
    expectNoFailedConnection(name_, fresh);
    // Death by a signal is not a NormalExit, so a daemon that SIGTERM kills outright gives -1, not
    // 0.
    if (process_.state() != QProcess::NotRunning || process_.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    return process_.exitCode();
}

QString DaemonProcess::readText(const QString& name) const
{
    QFile file(dir() + "/" + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromLatin1(file.readAll());
}

QString DaemonProcess::standardOutput() const { return readText("stdout.txt"); }
QString DaemonProcess::standardError() const { return readText("stderr.txt"); }
QString DaemonProcess::logText() const { return readText(name_ + "_log.txt"); }

} // namespace e2e
