#include "configurerunner.h"

#include "log.h"
#include "logtext.h"
#include "tsanannotate.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;
using zor::kestro::daemons::tsanAcquire;
using zor::kestro::daemons::tsanRelease;

ConfigureRunner::StartEvent::StartEvent(const QStringList& arguments, const QByteArray& input)
    : QEvent(QEvent::User)
    , arguments(arguments)
    , input(input)
{
}

ConfigureRunner::StartEvent::~StartEvent() = default;

QString ConfigureRunner::rollbackNote(int waitSeconds)
{
    return QString("Rolled back: the change was not confirmed within %1 s, so the set-up before it "
                   "was applied again.\n")
        .arg(waitSeconds);
}

ConfigureRunner::ConfigureRunner(const QString& program, const QString& name, int rollbackSeconds)
    : program(program)
    , name(name)
    , keeper(rollbackSeconds > 0 ? new RollbackKeeper(rollbackSeconds * 1000, this) : nullptr)
{
    if (keeper) {
        connect(keeper, SIGNAL(expired(QStringList, QByteArray)),
                this, SLOT(on_keeper_expired(QStringList, QByteArray)));
    }
}

ConfigureRunner::~ConfigureRunner()
{
    // The held script and any killed one still on its way out are children of
    // this object; stop them here so that none outlives the runner unwaited.
    const auto children = findChildren<QProcess*>(QString(), Qt::FindDirectChildrenOnly);
    for (QProcess* child : children) {
        child->disconnect(this);
        if (child->state() != QProcess::NotRunning) {
            child->kill();
            child->waitForFinished(3000);
        }
    }
    process = nullptr;
}

QByteArray ConfigureRunner::output() const
{
    std::lock_guard<std::mutex> locker(mutex);
    return output_;
}

void ConfigureRunner::requestStart(const QStringList& arguments, const QByteArray& input)
{
    auto* event = new StartEvent(arguments, input);
    // Read on the runner's thread once Qt's queue hands it over.
    tsanRelease(event);
    QCoreApplication::postEvent(this, event);
}

void ConfigureRunner::requestChange(const ConfigureCall& change, const ConfigureCall& before)
{
    if (keeper) {
        keeper->changing(before);
    }
    requestStart(change.arguments, change.input);
}

bool ConfigureRunner::confirm()
{
    return keeper != nullptr && keeper->confirm();
}

qint64 ConfigureRunner::rollbackRemainingMs() const
{
    return keeper ? keeper->remainingMs() : -1;
}

void ConfigureRunner::customEvent(QEvent* event)
{
    if (event->type() != QEvent::User) {
        return;
    }
    tsanAcquire(event);
    const auto* request = static_cast<StartEvent*>(event);
    start(request->arguments, request->input);
}

void ConfigureRunner::on_keeper_expired(const QStringList& arguments, const QByteArray& input)
{
    const int seconds = keeper->waitMs() / 1000;
    QStringList printable = arguments;
    for (QString& argument : printable) {
        argument = logSafe(argument);
    }
    logMessage(QString("%1::on_keeper_expired - the network change was not confirmed within %2 s; "
                       "applying the set-up before it again: %3")
                   .arg(name)
                   .arg(seconds)
                   .arg(printable.join(' ')),
               0);
    const QByteArray note = rollbackNote(seconds).toUtf8();
    {
        // Shown at once, before the script has ended.
        std::lock_guard<std::mutex> locker(mutex);
        output_ = note;
    }
    start(arguments, input, note);
}

void ConfigureRunner::start(const QStringList& arguments, const QByteArray& input, const QByteArray& note)
{
    if (QProcess* old = process) {
        // Let the running script go: nothing it reports reaches this runner
        // any more, and it deletes itself once it has ended.
        process = nullptr;
        old->disconnect(this);
        if (old->state() == QProcess::NotRunning) {
            old->deleteLater();
        } else {
            connect(old, SIGNAL(finished(int, QProcess::ExitStatus)), old, SLOT(deleteLater()));
            old->kill();
            logMessage(QString("%1::start - stopped the running script").arg(name), 1);
        }
    }

    auto* next = new QProcess(this);
    process = next;
    processNote = note;
    connect(next, SIGNAL(finished(int, QProcess::ExitStatus)),
            this, SLOT(on_process_finished(int, QProcess::ExitStatus)));
    connect(next, SIGNAL(errorOccurred(QProcess::ProcessError)),
            this, SLOT(on_process_error(QProcess::ProcessError)));

    // The arguments come from a client's request: each is escaped for the
    // debug and log lines.
    QStringList printable = arguments;
    for (QString& argument : printable) {
        argument = logSafe(argument);
    }
    const QString shown = printable.join(' ');
    qDebug().noquote() << name << "program:" << program;
    qDebug().noquote() << name << "arguments:" << shown;
    logMessage(QString("%1::start - running %2 %3").arg(name, program, shown), 2);

    // A start that fails at once reports through on_process_error before
    // start() returns, so next may be released here already.
    // Qt hands the input to the script's standard input once it runs and
    // then closes it, so the script reads the input and then end of file.
    next->start(program, arguments, QIODevice::ReadWrite);
    if (next->state() != QProcess::NotRunning) {
        if (!input.isEmpty()) {
            next->write(input);
        }
        next->closeWriteChannel();
    }
}

void ConfigureRunner::on_process_finished(int exitCode, QProcess::ExitStatus exitStatus)
{
    auto* reporter = qobject_cast<QProcess*>(sender());
    if (reporter == nullptr || reporter != process) {
        return;
    }
    logMessage(QString("%1::on_process_finished - script ended (exit code %2%3)")
                   .arg(name)
                   .arg(exitCode)
                   .arg(exitStatus == QProcess::CrashExit ? ", crashed" : ""),
               2);
    release(reporter);
}

void ConfigureRunner::on_process_error(QProcess::ProcessError error)
{
    auto* reporter = qobject_cast<QProcess*>(sender());
    if (reporter == nullptr || reporter != process) {
        return;
    }
    // A crash is reported here while the process is still being reaped; its
    // finished signal follows and collects the output then. Only an error
    // after which no finished signal comes (the start failed) ends the run.
    if (reporter->state() != QProcess::NotRunning) {
        return;
    }
    if (error == QProcess::FailedToStart) {
        logMessage(QString("Error: %1::on_process_error - %2 could not be started: %3")
                       .arg(name, reporter->program(), reporter->errorString()),
                   0);
    }
    release(reporter);
}

void ConfigureRunner::release(QProcess* reporter)
{
    const QByteArray text = processNote + reporter->readAllStandardOutput();
    processNote.clear();
    {
        std::lock_guard<std::mutex> locker(mutex);
        output_ = text;
    }
    reporter->deleteLater();
    process = nullptr;
}

namespace {
std::atomic<EthConfigure*> ethInstance{nullptr};
std::atomic<WlanConfigure*> wlanInstance{nullptr};
}

EthConfigure::EthConfigure(const QString& program, int rollbackSeconds)
    : ConfigureRunner(program, "EthConfigure", rollbackSeconds)
{
    ethInstance.store(this);
}

EthConfigure::~EthConfigure()
{
    EthConfigure* self = this;
    ethInstance.compare_exchange_strong(self, nullptr);
}

EthConfigure* EthConfigure::instance()
{
    return ethInstance.load();
}

WlanConfigure::WlanConfigure(const QString& program, int rollbackSeconds)
    : ConfigureRunner(program, "WlanConfigure", rollbackSeconds)
{
    wlanInstance.store(this);
}

WlanConfigure::~WlanConfigure()
{
    WlanConfigure* self = this;
    wlanInstance.compare_exchange_strong(self, nullptr);
}

WlanConfigure* WlanConfigure::instance()
{
    return wlanInstance.load();
}

bool requestConfiguration(ConfigureRunner* runner, const char* operation, const char* what,
                          const QStringList& arguments, const QByteArray& input)
{
    if (runner == nullptr) {
        logMessage(QString("Error: %1 - No %2 configuration runner").arg(operation, what), 0);
        return false;
    }
    runner->requestStart(arguments, input);
    return true;
}

bool requestChange(ConfigureRunner* runner, const char* operation, const char* what,
                   const ConfigureCall& change, const std::function<ConfigureCall()>& readBefore)
{
    if (runner == nullptr) {
        logMessage(QString("Error: %1 - No %2 configuration runner").arg(operation, what), 0);
        return false;
    }
    if (!runner->rollsBack()) {
        runner->requestStart(change.arguments, change.input);
        return true;
    }
    runner->requestChange(change, readBefore());
    return true;
}

QByteArray configResult(const ConfigureRunner* runner)
{
    QJsonObject object;
    object.insert("message", runner ? QString::fromUtf8(runner->output()) : QString());
    return QJsonDocument(object).toJson();
}
