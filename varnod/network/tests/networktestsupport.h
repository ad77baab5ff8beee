#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include "childprocesses.h"
#include "options.h"
#include "waituntil.h"

// A temporary directory for network files and fake programs, with the test's
// settings emptied before and after each test, and the thread the network
// requests run their child processes on.
class NetworkFiles
{
public:
    NetworkFiles();
    ~NetworkFiles();

    // Writes text to name inside the directory and returns its full path.
    QString write(const QString& name, const QByteArray& text);

    // Writes an executable /bin/sh script with the given body.
    QString script(const QString& name, const QByteArray& body);

    QString path(const QString& name) const;

private:
    QTemporaryDir dir;
    ChildProcesses processes;
};

// Sets a settings key for the test.
void setSetting(const QString& key, const QString& value);

// The network options of the keys set so far.
VarnodOptions::NetworkSetup networkSetup();

// connectionInfo for name with the nmcli of the settings, waited for.
QByteArray connectionInfoOf(const QString& name);

// Runs the event loop until done() holds or timeoutMs passed; returns done().
using testsupport::waitUntil;

// Runs the event loop for ms milliseconds.
void spin(int ms);

QJsonArray parseArray(const QByteArray& json);
QJsonObject parseObject(const QByteArray& json);

// The item node with the given "name" among nodes (empty object if none).
QJsonObject node(const QJsonArray& nodes, const QString& name);
