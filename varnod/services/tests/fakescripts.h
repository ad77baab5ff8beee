#pragma once

#include "childprocesses.h"
#include "options.h"
#include "servicecontrol.h"
#include "servicelist.h"
#include "serviceprocess.h"

#include <QFile>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <memory>

// Waits for the answer of an operation that reports through a callback:
// start(done) starts it, done(value) may come on any thread.
template <class T, class Start>
T answerOf(Start start)
{
    auto answer = std::make_shared<std::promise<T>>();
    std::future<T> future = answer->get_future();
    start([answer](const T& value) { answer->set_value(value); });
    return future.get();
}

// Base fixture: settings for the services, the thread their scripts run on,
// and a temporary directory for small shell scripts that stand in for the
// service scripts and systemctl.
class FakeScriptTest : public ::testing::Test
{
public:
    using Control = void (*)(const QByteArray&, const VarnodOptions::Services&, ServiceControl::Done);

protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    VarnodOptions::Services options() const { return VarnodOptions::fromSettings(values).services; }

    // The services' operations, waited for.
    ServiceProcess::Result run(const QString& command, const QStringList& arguments) const
    {
        return answerOf<ServiceProcess::Result>(
            [&](auto done) { ServiceProcess::run(command, arguments, done); });
    }
    QByteArray statusData(const QString& name) const
    {
        return answerOf<QByteArray>(
            [&](auto done) { ServiceControl::createServiceStatusData(name, options().systemctl, done); });
    }
    bool control(Control operation, const QByteArray& body) const
    {
        return answerOf<bool>([&](auto done) { operation(body, options(), done); });
    }
    QByteArray serviceList() const
    {
        return answerOf<QByteArray>([&](auto done) { ServiceList::createServiceListData(options(), done); });
    }
    QStringList listServices(const QString& group) const
    {
        return answerOf<QStringList>([&](auto done) { ServiceList::listServices(options().listServices, group, done); });
    }
    ServiceStateMap states() const
    {
        return answerOf<ServiceStateMap>(
            [&](auto done) { ServiceStates::readServiceStates(options().serviceState, done); });
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    // Writes an executable /bin/sh script with the given body; returns its path.
    QString writeScript(const QString& name, const QByteArray& body) const
    {
        const QString file = path(name);
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write("#!/bin/sh\n" + body + "\n");
        out.close();
        EXPECT_TRUE(out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        return file;
    }

    // A script that records its arguments, one per line, in the file record.
    QString writeRecordingScript(const QString& name, const QString& record,
                                 const QByteArray& extra = QByteArray()) const
    {
        return writeScript(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                                     + path(record).toUtf8() + "'\n" + extra);
    }

    QByteArray readFile(const QString& name) const
    {
        QFile in(path(name));
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    bool exists(const QString& name) const { return QFile::exists(path(name)); }

    QTemporaryDir dir;
    QMap<QString, QString> values; // the settings the options come from
    ChildProcesses processes;      // the thread the scripts run on
};
