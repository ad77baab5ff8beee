/*
 * Adds the loopback port and address to the test's parameters, writes them to callod.conf and
 * starts the daemon.
 */
#include "callodprocess.h"

namespace e2e {

CallodProcess::CallodProcess(const QString& program)
    : DaemonProcess(QStringLiteral("callod"), program)
{
}

QString CallodProcess::address() const { return "127.0.0.1:" + QString::number(port()); }

bool CallodProcess::start(const QStringList& args, int timeoutMs)
{
    // Works on a copy, so parameters stays as the test set it.
    QMap<QString, QString> values = parameters;
    values["Network/port"] = QString::number(port());
    values["Network/address"] = "127.0.0.1";
    return writeSettingsFile("callod.conf", values) && launch(args, timeoutMs);
}

} // namespace e2e
