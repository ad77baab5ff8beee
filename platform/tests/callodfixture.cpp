/*
 * Runs a callod process in a temporary directory and controls it through QProcess. The constructor
 * picks the port, which stays the same for the object's life, so clients find a restarted server
 * at the same address. Every start writes the script and callod.conf anew from the public members,
 * launches the process and polls until a port answers. The files stay in the directory across
 * restarts and go with the object.
 */
#include "callodfixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>

namespace platformtest {

// Listening on port 0 lets the system choose an unused port. The server closes on return, which
// frees the port for callod to bind.
int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

Callod::Callod() : port_(freePort()) {}

Callod::~Callod()
{
    if (process_.state() != QProcess::NotRunning) {
        stop();
    }
}

std::string Callod::address() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

bool Callod::start(const QStringList& args, int waitPort)
{
    const QString script = tempDir_.filePath(QStringLiteral("create-image-info.sh"));
    QFile scriptFile(script);
    if (!scriptFile.open(QIODevice::WriteOnly)) {
        return false;
    }
    scriptFile.write("#!/bin/sh\n" + imageInfoScript.toUtf8());
    scriptFile.close();
    scriptFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QFile conf(tempDir_.filePath(QStringLiteral("callod.conf")));
    if (!conf.open(QIODevice::WriteOnly)) {
        return false;
    }
    QMap<QString, QString> all = parameters;
    // These come after the copy of parameters, so they replace entries of the same key set by a
    // test.
    all.insert(QStringLiteral("Network/port"), QString::number(port_));
    all.insert(QStringLiteral("Network/address"), QStringLiteral("127.0.0.1"));
    all.insert(QStringLiteral("Callod/imageinfoscript"), script);
    QString group;
    // QMap iterates in key order, so the keys of one group are adjacent and its header is written
    // once: Network/address and Network/port share one [Network].
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        const QString g = it.key().section(QLatin1Char('/'), 0, 0);
        if (g != group) {
            group = g;
            conf.write(QStringLiteral("[%1]\n").arg(g).toUtf8());
        }
        conf.write(QStringLiteral("%1=%2\n")
                       .arg(it.key().section(QLatin1Char('/'), 1), it.value())
                       .toUtf8());
    }
    conf.close();

    process_.setWorkingDirectory(tempDir_.path());
    // Append keeps the output of earlier runs when the same object is started again.
    process_.setStandardOutputFile(tempDir_.filePath(QStringLiteral("stdout.txt")),
                                   QIODevice::Append);
    process_.setStandardErrorFile(tempDir_.filePath(QStringLiteral("stderr.txt")),
                                  QIODevice::Append);
    process_.start(QStringLiteral(CALLOD_BIN), args);
    if (!process_.waitForStarted(5000)) {
        return false;
    }
    const quint16 probePort = quint16(waitPort > 0 ? waitPort : port_);
    // A started process may not be listening yet, so connections are tried until one succeeds or
    // 15 seconds have passed.
    return waitUntil(
        [probePort] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, probePort);
            return probe.waitForConnected(200);
        },
        15000);
}

int Callod::stop()
{
    if (process_.state() == QProcess::NotRunning) {
        return -1;
    }
    ::kill(pid_t(process_.processId()), SIGTERM);
    // A process that ignores SIGTERM for 15 seconds is killed and reported as -1, the same as one
    // that crashed or was not running.
    if (!process_.waitForFinished(15000)) {
        process_.kill();
        process_.waitForFinished(5000);
        return -1;
    }
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

void Callod::kill()
{
    process_.kill();
    process_.waitForFinished(5000);
}

QString Callod::logText() const
{
    QFile file(tempDir_.filePath(QStringLiteral("callod_log.txt")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}

} // namespace platformtest
