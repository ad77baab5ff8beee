#pragma once
// One callod process (the RPC server with the simulated robot) for an
// end-to-end test: a temporary working directory with its callod.conf, a free
// loopback port, start, stop with SIGTERM, kill with SIGKILL and start again
// on the same port. See daemonprocess.h.
//
//   e2e::CallodProcess callod;
//   callod.parameters["Camera/fps"] = "30";   // written to callod.conf
//   ASSERT_TRUE(callod.start());              // waits until the port answers
//   varnod.settings["Network/kestro"] = callod.address();

#include "daemonprocess.h"

#include <QMap>
#include <QString>
#include <QStringList>

#ifdef CALLOD_BIN
#define E2E_CALLOD_BIN CALLOD_BIN
#else
#define E2E_CALLOD_BIN ""
#endif

namespace e2e {

class CallodProcess : public DaemonProcess
{
public:
    explicit CallodProcess(const QString& program = QStringLiteral(E2E_CALLOD_BIN));

    // Full keys ("Group/key") and values written to callod.conf by start(),
    // besides Network/port and Network/address (127.0.0.1).
    QMap<QString, QString> parameters;

    QString address() const; // "127.0.0.1:<port>", the value for Network/kestro

    // Writes callod.conf and starts "callod <args>" in dir(); true once the
    // port accepts connections.
    bool start(const QStringList& args = {"-v"}, int timeoutMs = 15000);
};

} // namespace e2e
