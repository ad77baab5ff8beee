#pragma once
// One varnod process for an end-to-end test: a temporary directory (working
// directory, settings file, resource folder, output files), a free loopback
// port, start with the usual options, stop with SIGTERM. See e2e.h.

#include "httpclient.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <string>
#include <vector>

#ifdef VARNOD_BIN
#define E2E_VARNOD_BIN VARNOD_BIN
#else
#define E2E_VARNOD_BIN ""
#endif

namespace e2e {

class VarnodProcess
{
public:
    // program: the varnod executable; the default is the one the test target
    // was built with (VARNOD_BIN).
    explicit VarnodProcess(const QString& program = QStringLiteral(E2E_VARNOD_BIN));
    ~VarnodProcess(); // stops a running daemon
    VarnodProcess(const VarnodProcess&) = delete;
    VarnodProcess& operator=(const VarnodProcess&) = delete;

    // Full keys ("Group/key") and values written to varnod.conf by start().
    QMap<QString, QString> settings;

    QString dir() const;          // the temporary directory (working directory)
    QString confPath() const;     // dir()/varnod.conf
    QString resourceDir() const;  // dir()/www, the -resourcepath= value
    int port() const { return port_; }

    // Writes a file below dir() or below resourceDir(); folders are created.
    bool writeFile(const QString& relativePath, const QByteArray& content);
    bool writeResource(const QString& relativePath, const QByteArray& content);

    // Writes varnod.conf from settings and starts
    //   varnod -conf=<confPath> -httpserver=127.0.0.1:<port> -resourcepath=<resourceDir> <extraArgs>
    // in dir(), then waits until the port accepts connections. False when the
    // program is missing, exits early or does not listen within timeoutMs.
    bool start(const QStringList& extraArgs = {}, int timeoutMs = 15000);

    // Runs varnod with exactly these arguments in dir() and waits for its end.
    // Returns the exit code, or -1 when it crashed or did not end in time.
    int runToEnd(const QStringList& args, int timeoutMs = 15000);

    // Sends SIGTERM and waits. Returns the exit code, or -1 when the process
    // crashed, was not running or had to be killed.
    int stop(int timeoutMs = 15000);

    // True while the process runs (checks without waiting).
    bool isRunning();
    qint64 pid() const;

    QString standardOutput() const; // everything written so far to stdout
    QString standardError() const;
    QString logText() const;        // dir()/varnod_log.txt

    // HTTP to this daemon (see httpclient.h).
    HttpReply get(const std::string& target, int timeoutMs = 10000) const;
    HttpReply request(const std::string& method, const std::string& target,
                      const std::string& body = std::string(),
                      const std::vector<std::string>& extraHeaders = {}, int timeoutMs = 10000) const;

private:
    QString readText(const QString& name) const;
    bool writeConf() const;
    void prepareProcess();

    QString program_;
    QTemporaryDir tempDir_;
    int port_ = 0;
    QProcess process_;
};

} // namespace e2e
