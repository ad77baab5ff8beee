#pragma once
// Runs the real callod for the client library's tests: a temporary working
// directory with its own callod.conf (loopback address, a free port) and a
// fake image-information script, start, SIGTERM, SIGKILL and restart.

#include "waituntil.h"

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>


namespace platformtest {

class Callod
{
public:
    Callod();
    ~Callod();

    // Extra parameters for callod.conf ("Group/key" -> value).
    QMap<QString, QString> parameters;
    // Body of the image-information script (a /bin/sh script).
    QString imageInfoScript = QStringLiteral("printf '{\"images\":[]}'\n");

    QString dir() const { return tempDir_.path(); }
    int port() const { return port_; }
    std::string address() const;

    // Starts callod and waits until port (by default port()) accepts connections.
    bool start(const QStringList& args = {QStringLiteral("-v")}, int waitPort = 0);
    int stop();  // SIGTERM; exit code or -1
    void kill();  // SIGKILL
    QString logText() const;
    qint64 pid() const { return process_.processId(); }

private:
    QTemporaryDir tempDir_;
    int port_ = 0;
    QProcess process_;
};

// A port that nothing listens on right now.
int freePort();

// Calls step (for example Com::processEvents) between looks at done().
using testsupport::waitUntil;

} // namespace platformtest
