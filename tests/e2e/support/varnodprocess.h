#pragma once
// One varnod process for an end-to-end test: a temporary directory (working
// directory, settings file, resource folder, output files), a free loopback
// port, start with the usual options, stop with SIGTERM. See e2e.h and
// daemonprocess.h.

#include "daemonprocess.h"
#include "httpclient.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#ifdef VARNOD_BIN
#define E2E_VARNOD_BIN VARNOD_BIN
#else
#define E2E_VARNOD_BIN ""
#endif

namespace e2e {

class VarnodProcess : public DaemonProcess
{
public:
    // program: the varnod executable; the default is the one the test target
    // was built with (VARNOD_BIN).
    explicit VarnodProcess(const QString& program = QStringLiteral(E2E_VARNOD_BIN));

    // Full keys ("Group/key") and values written to varnod.conf by start().
    QMap<QString, QString> settings;

    QString confPath() const;     // dir()/varnod.conf
    QString resourceDir() const;  // dir()/www, the -resourcepath= value

    // Writes a file below resourceDir(); folders are created.
    bool writeResource(const QString& relativePath, const QByteArray& content);

    // Writes varnod.conf from settings and starts
    //   varnod -conf=<confPath> -httpserver=127.0.0.1:<port> -resourcepath=<resourceDir> <extraArgs>
    // in dir(), then waits until the port accepts connections. False when the
    // program is missing, exits early or does not listen within timeoutMs.
    bool start(const QStringList& extraArgs = {}, int timeoutMs = 15000);

    // HTTP to this daemon (see httpclient.h).
    HttpReply get(const std::string& target, int timeoutMs = 10000) const;
    HttpReply request(const std::string& method, const std::string& target,
                      const std::string& body = std::string(),
                      const std::vector<std::string>& extraHeaders = {}, int timeoutMs = 10000) const;
};

} // namespace e2e
