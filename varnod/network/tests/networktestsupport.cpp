/*
 * Gives the network tests their settings, temporary files and scripts, waits, and lookups in JSON
 * answers. The settings live in one map shared by all tests of the program, which NetworkFiles
 * empties when it is built and again when it is destroyed, so a NetworkFiles must exist before
 * setSetting is called. networkSetup() reads the map anew each time, so a changed key shows from
 * the next call on.
 */
#include "networktestsupport.h"

#include "connectioninfo.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <future>
#include <memory>

namespace {

// The settings of the running test.
QMap<QString, QString> testSettings;

} // namespace

NetworkFiles::NetworkFiles()
{
    testSettings.clear();
}

NetworkFiles::~NetworkFiles()
{
    testSettings.clear();
}

QString NetworkFiles::path(const QString& name) const
{
    return dir.filePath(name);
}

QString NetworkFiles::write(const QString& name, const QByteArray& text)
{
    QFile file(path(name));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
    return file.fileName();
}

QString NetworkFiles::script(const QString& name, const QByteArray& body)
{
    const QString file = write(name, "#!/bin/sh\n" + body);
    QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::ExeOwner);
    return file;
}

void setSetting(const QString& key, const QString& value)
{
    testSettings.insert(key, value);
}

VarnodOptions::NetworkSetup networkSetup()
{
    return VarnodOptions::fromSettings(testSettings).networkSetup;
}

QByteArray connectionInfoOf(const QString& name)
{
    // A std::promise cannot be copied; sharing it makes the callback copyable and keeps the
    // promise alive for as long as the callback exists.
    auto answer = std::make_shared<std::promise<QByteArray>>();
    std::future<QByteArray> future = answer->get_future();
    connectionInfo(name, networkSetup().nmcli, [answer](const QByteArray& info) { answer->set_value(info); });
    // get() blocks without running this thread's event loop, so the answer must not depend on
    // events delivered here.
    return future.get();
}

void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

QJsonArray parseArray(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).array();
}

QJsonObject parseObject(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

QJsonObject node(const QJsonArray& nodes, const QString& name)
{
    for (const QJsonValue& value : nodes) {
        if (value.toObject().value("name").toString() == name) {
            return value.toObject();
        }
    }
    return QJsonObject();
}
