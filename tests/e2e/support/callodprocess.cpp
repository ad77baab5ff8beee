#include "callodprocess.h"

#include "httpclient.h"
#include "sanitizerreport.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <csignal>

namespace e2e {

CallodProcess::CallodProcess(const QString& program)
    : program_(program)
    , port_(freeLoopbackPort())
{
}

CallodProcess::~CallodProcess()
{
    if (process_.state() != QProcess::NotRunning) {
        stop();
    }
}

QString CallodProcess::dir() const { return tempDir_.path(); }

QString CallodProcess::address() const { return "127.0.0.1:" + QString::number(port_); }

bool CallodProcess::writeConf() const
{
    QMap<QString, QString> values = parameters;
    values["Network/port"] = QString::number(port_);
    values["Network/address"] = "127.0.0.1";

    QFile file(dir() + "/callod.conf");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        return false;
    }
    QTextStream out(&file);
    QString group;
    for (auto it = values.begin(); it != values.end(); ++it) {
        const int slash = it.key().indexOf('/');
        const QString keyGroup = it.key().left(slash);
        if (keyGroup != group) {
            group = keyGroup;
            out << "\n[" << group << "]\n";
        }
        out << it.key().mid(slash + 1) << "=" << it.value() << "\n";
    }
    return true;
}

bool CallodProcess::start(const QStringList& args, int timeoutMs)
{
    if (program_.isEmpty() || !QFileInfo(program_).isExecutable() || port_ == 0 || !writeConf()) {
        return false;
    }
    process_.setProgram(program_);
    process_.setArguments(args);
    process_.setWorkingDirectory(dir());
    process_.setStandardOutputFile(dir() + "/stdout.txt", QIODevice::Append);
    process_.setStandardErrorFile(dir() + "/stderr.txt", QIODevice::Append);
    process_.setStandardInputFile(QProcess::nullDevice());
    e2e::useTsanSuppressions(process_);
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

int CallodProcess::stop(int timeoutMs)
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
    expectNoSanitizerReport(QStringLiteral("callod"), standardError());
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

void CallodProcess::kill()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool CallodProcess::isRunning()
{
    if (process_.state() == QProcess::NotRunning) {
        return false;
    }
    return !process_.waitForFinished(0);
}

QString CallodProcess::logText() const
{
    QFile file(dir() + "/callod_log.txt");
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

QString CallodProcess::standardError() const
{
    QFile file(dir() + "/stderr.txt");
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

} // namespace e2e
