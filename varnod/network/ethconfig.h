#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// The state of one IPv4 address slot of the wired interface: slot 0 is
// "eth0", slots 1 and 2 are the aliases "eth0:1" and "eth0:2".
struct EthInterfaceConfig
{
    bool enabled = false;
    QString method = "manual";  // "auto" or "manual"; slot 0 only
    QString address;
    QString netmask;            // prefix length, "0" to "32"
    QString gateway;
    QString dns;                // as found after "dns="; slot 0 only
};

// The [ipv4] section of the connection file path (NetworkManager/eth0), with
// the slot of each address from the hidden ".NAME.slots" file beside it when
// the configuration script left one. Slot 0 is always present and enabled; a
// missing file gives just that.
QMap<int, EthInterfaceConfig> readEthConfigFile(const QString& path);

// The three-group configuration tree of the wired interface as JSON text,
// from the connection file path.
QByteArray ethConfig(const QString& path);

// The thirteen script arguments for an edited tree. False (and args left
// alone) when the body is not valid JSON.
bool ethArguments(const QByteArray& body, QStringList& args);

// Hands the arguments of an edited tree to EthConfigure. When EthConfigure
// rolls unconfirmed changes back, the set-up it replaces is the tree as
// ethConfig(path) reads it now. False when the body is not valid JSON or no
// EthConfigure exists.
bool setEthConfig(const QByteArray& body, const QString& path);
