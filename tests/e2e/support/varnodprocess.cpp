#include "varnodprocess.h"

#include "sanitizerreport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTextStream>

#include <csignal>

namespace e2e {

VarnodProcess::VarnodProcess(const QString& program)
    : program_(program)
    , port_(freeLoopbackPort())
{
    QDir(tempDir_.path()).mkpath("www");
}

VarnodProcess::~VarnodProcess()
{
    if (process_.state() != QProcess::NotRunning) {
        stop();
    }
}

QString VarnodProcess::dir() const { return tempDir_.path(); }
QString VarnodProcess::confPath() const { return dir() + "/varnod.conf"; }
QString VarnodProcess::resourceDir() const { return dir() + "/www"; }
qint64 VarnodProcess::pid() const { return process_.processId(); }

bool VarnodProcess::writeFile(const QString& relativePath, const QByteArray& content)
{
    const QString path = dir() + "/" + relativePath;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    return file.write(content) == content.size();
}

bool VarnodProcess::writeResource(const QString& relativePath, const QByteArray& content)
{
    return writeFile("www/" + relativePath, content);
}

bool VarnodProcess::writeConf() const
{
    QFile file(confPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        return false;
    }
    QTextStream out(&file);
    // Group the full keys under their headers; keys without a group come first.
    QMap<QString, QStringList> groups;
    for (auto it = settings.begin(); it != settings.end(); ++it) {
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

void VarnodProcess::prepareProcess()
{
    process_.setProgram(program_);
    process_.setWorkingDirectory(dir());
    process_.setStandardOutputFile(dir() + "/stdout.txt");
    process_.setStandardErrorFile(dir() + "/stderr.txt");
    process_.setStandardInputFile(QProcess::nullDevice());
    e2e::useTsanSuppressions(process_);
}

bool VarnodProcess::start(const QStringList& extraArgs, int timeoutMs)
{
    if (program_.isEmpty() || !QFileInfo(program_).isExecutable() || port_ == 0 || !writeConf()) {
        return false;
    }
    prepareProcess();
    process_.setArguments(QStringList{"-conf=" + confPath(),
                                      "-httpserver=127.0.0.1:" + QString::number(port_),
                                      "-resourcepath=" + resourceDir()}
                          + extraArgs);
    process_.start();
    if (!process_.waitForStarted(timeoutMs)) {
        return false;
    }
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (waitForPort(port_, 0)) {
            return true;
        }
        if (process_.waitForFinished(20)) {
            return false;
        }
    }
    return false;
}

int VarnodProcess::runToEnd(const QStringList& args, int timeoutMs)
{
    if (program_.isEmpty()) {
        return -1;
    }
    prepareProcess();
    process_.setArguments(args);
    process_.start();
    if (!process_.waitForFinished(timeoutMs)) {
        process_.kill();
        process_.waitForFinished(5000);
        return -1;
    }
    expectNoSanitizerReport(QStringLiteral("varnod"), standardError());
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

int VarnodProcess::stop(int timeoutMs)
{
    if (process_.state() == QProcess::NotRunning) {
        return -1;
    }
    ::kill(pid_t(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(timeoutMs)) {
        process_.kill();
        process_.waitForFinished(5000);
        return -1;
    }
    expectNoSanitizerReport(QStringLiteral("varnod"), standardError());
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

bool VarnodProcess::isRunning()
{
    if (process_.state() == QProcess::NotRunning) {
        return false;
    }
    return !process_.waitForFinished(0);
}

QString VarnodProcess::readText(const QString& name) const
{
    QFile file(dir() + "/" + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromLatin1(file.readAll());
}

QString VarnodProcess::standardOutput() const { return readText("stdout.txt"); }
QString VarnodProcess::standardError() const { return readText("stderr.txt"); }
QString VarnodProcess::logText() const { return readText("varnod_log.txt"); }

HttpReply VarnodProcess::get(const std::string& target, int timeoutMs) const
{
    return httpRequest(port_, "GET", target, std::string(), {}, timeoutMs);
}

HttpReply VarnodProcess::request(const std::string& method, const std::string& target,
                                 const std::string& body, const std::vector<std::string>& extraHeaders,
                                 int timeoutMs) const
{
    return httpRequest(port_, method, target, body, extraHeaders, timeoutMs);
}

} // namespace e2e
