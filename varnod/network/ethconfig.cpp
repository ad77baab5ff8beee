/*
 * Converts the wired interface's IPv4 set-up between three forms: the NetworkManager connection
 * file, the JSON tree that is shown and edited, and a flat list of script arguments. Reading goes
 * from the file through readEthConfigFile, which yields a map from slot number to address data, to
 * the tree of ethConfig. Writing takes an edited tree through ethArguments to requestChange. The
 * two paths meet in setEthConfig, which turns the current file into a tree and then into arguments
 * to get the call that restores it, so group and child names must agree in both directions.
 */
#include "ethconfig.h"

#include "configurerunner.h"
#include "itemnode.h"
#include "keyfileaddress.h"
#include "log.h"
#include "logtext.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTextStream>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

namespace {

// The slot of each address of the connection file, in the file's order, as
// the configuration script recorded it in the hidden file beside it
// (".NAME.slots" with a line "slots=0,2"). NetworkManager numbers addresses
// from 1 whatever slot they came from, so only this tells an eth0:2 without
// an eth0:1, or aliases under DHCP, apart. Empty when there is no such file
// or it does not describe count addresses.
QList<int> recordedSlotOrder(const QString& connectionFile, int count)
{
    const QFileInfo info(connectionFile);
    QFile file(info.dir().filePath("." + info.fileName() + ".slots"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    QTextStream stream(&file);
    QString line;
    while (stream.readLineInto(&line)) {
        if (!line.startsWith(QLatin1String("slots="))) {
            continue;
        }
        QList<int> order;
        for (const QString& part : line.mid(6).split(',', Qt::SkipEmptyParts)) {
            bool ok = false;
            const int slot = part.toInt(&ok);
            // One bad entry discards the whole record, since a partial order would pair addresses
            // with the wrong slots.
            if (!ok || slot < 0 || slot > 2 || order.contains(slot)) {
                return {};
            }
            order << slot;
        }
        // Only the first slots line counts. With two addresses "slots=0,2" gives {0, 2}; with
        // another count the caller falls back to the address numbers.
        return order.size() == count ? order : QList<int>();
    }
    return {};
}

} // namespace

QMap<int, EthInterfaceConfig> readEthConfigFile(const QString& path)
{
    QMap<int, EthInterfaceConfig> addressSlots;
    // Set before the file is opened, so the early return below still delivers slot 0, with the
    // default method "manual".
    addressSlots[0].enabled = true;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return addressSlots;
    }

    // The address lines by their number N ("addressN="); NetworkManager
    // writes the method and the gateway after them.
    QMap<int, KeyfileAddress> addresses;
    QString gateway;
    QTextStream stream(&file);
    bool inIpv4 = false;
    QString line;
    while (stream.readLineInto(&line)) {
        // Other keyfile sections such as [ipv6] have method, dns and address lines of the same
        // form, so lines count only from [ipv4] to the next section header.
        if (line == QLatin1String("[ipv4]")) {
            inIpv4 = true;
        } else if (line.startsWith('[')) {
            inIpv4 = false;
        }
        if (!inIpv4) {
            continue;
        }
        qDebug().noquote() << "readEthConfigFile:" << line;

        if (line == QLatin1String("method=auto")) {
            addressSlots[0].method = "auto";
        } else if (line == QLatin1String("method=manual")) {
            addressSlots[0].method = "manual";
        } else if (line.startsWith(QLatin1String("dns="))) {
            addressSlots[0].dns = QString(line).remove(QStringLiteral("dns="));
        } else if (line.startsWith(QLatin1String("gateway="))) {
            gateway = line.mid(8);
        } else if (line.startsWith(QLatin1String("address"))) {
            QString rest = QString(line).remove(QStringLiteral("address"));
            const QChar digit = rest.isEmpty() ? QChar() : rest.at(0);
            const int n = digit.isDigit() ? digit.digitValue() : 0;
            addresses.insert(n, parseKeyfileAddress(rest.mid(2)));
        }
    }

    // Without a recorded order, addressN fills slot N - 1.
    const QList<int> order = recordedSlotOrder(path, addresses.size());
    int index = 0;
    // QMap iterates by ascending key, so index follows the address numbers. With the order {0, 2},
    // address2 goes to slot 2; without a recorded order it goes to slot 1.
    for (auto it = addresses.cbegin(); it != addresses.cend(); ++it, ++index) {
        const int slotNumber = order.isEmpty() ? it.key() - 1 : order.at(index);
        const KeyfileAddress& parsed = it.value();
        qDebug().noquote() << "readEthConfigFile: slot" << slotNumber << "address" << parsed.address
                           << "netmask" << parsed.netmask << "gateway" << parsed.gateway;
        EthInterfaceConfig& slot = addressSlots[slotNumber];
        slot.enabled = true;
        slot.address = parsed.address;
        slot.netmask = parsed.netmask;
        slot.gateway = parsed.gateway;
    }
    // NetworkManager keeps the connection's gateway in a line of its own.
    if (!gateway.isEmpty()) {
        addressSlots[0].gateway = gateway;
    }
    return addressSlots;
}

namespace {

QStringList prefixLengths()
{
    QStringList lengths;
    for (int i = 0; i <= 32; ++i) {
        lengths << QString::number(i);
    }
    return lengths;
}

// address, netmask and gateway of one slot, ids first..first+2.
void appendAddressNodes(QJsonArray& children, int first, int slotNumber,
                        const EthInterfaceConfig& slot)
{
    const QString tag = QString("eth%1_enabled").arg(slotNumber);
    children.append(itemNode(first, "address", slot.address, "input", {}, tag));
    // These defaults also reach the script arguments when the tree is converted back for a
    // rollback.
    children.append(itemNode(first + 1, "netmask", slot.netmask.isEmpty() ? "24" : slot.netmask,
                             "select", prefixLengths(), tag));
    children.append(itemNode(first + 2, "gateway",
                             slot.gateway.isEmpty() ? "0.0.0.0" : slot.gateway, "input", {}, tag));
}

QJsonObject groupNode(int id, const QString& name, const QJsonArray& children)
{
    QJsonObject node;
    node.insert("id", id);
    node.insert("name", name);
    node.insert("_children", children);
    return node;
}

QJsonObject aliasGroup(int id, int slotNumber, const EthInterfaceConfig& slot)
{
    QJsonArray children;
    children.append(itemNode(id + 1, "enable", slot.enabled ? "true" : "false", "select",
                             {"true", "false"},
                             QString("eth%1_enabled,eth%1_disabled").arg(slotNumber)));
    appendAddressNodes(children, id + 2, slotNumber, slot);
    return groupNode(id, QString("eth0:%1").arg(slotNumber), children);
}

QString stringMember(const QJsonObject& object, const QString& key)
{
    return object.value(key).toString();  // anything but a string reads as ""
}

// Children are matched by name, so their order is free. A missing one leaves the default (method
// "manual", not enabled, the rest empty), unknown names are skipped, and the last of several equal
// names wins.
EthInterfaceConfig interfaceFromChildren(const QJsonArray& children)
{
    EthInterfaceConfig config;
    for (const QJsonValue& childValue : children) {
        const QJsonObject child = childValue.toObject();
        const QString name = stringMember(child, "name");
        const QString value = stringMember(child, "value");
        if (name == QLatin1String("method")) {
            config.method = value;
        } else if (name == QLatin1String("address")) {
            config.address = value;
        } else if (name == QLatin1String("netmask")) {
            config.netmask = value;
        } else if (name == QLatin1String("gateway")) {
            config.gateway = value;
        } else if (name == QLatin1String("dns")) {
            config.dns = value;
        } else if (name == QLatin1String("enable")) {
            config.enabled = (value == QLatin1String("true"));
        }
    }
    return config;
}

} // namespace

QByteArray ethConfig(const QString& path)
{
    const QMap<int, EthInterfaceConfig> addressSlots = readEthConfigFile(path);
    // value() returns a default config for a slot the map lacks, so an alias without an address
    // appears as disabled.
    const EthInterfaceConfig eth0 = addressSlots.value(0);

    QJsonArray eth0Children;
    eth0Children.append(itemNode(2, "method", eth0.method == QLatin1String("auto") ? "auto" : "manual",
                                 "select", {"auto", "manual"}));
    eth0Children.append(itemNode(3, "dns", eth0.dns, "input"));
    appendAddressNodes(eth0Children, 4, 0, eth0);

    QJsonArray tree;
    tree.append(groupNode(1, "eth0", eth0Children));
    // Ids must not overlap: eth0 uses 1 to 6 and an alias group takes five, so eth0:1 has 7 to 11
    // and eth0:2 has 12 to 16.
    tree.append(aliasGroup(7, 1, addressSlots.value(1)));
    tree.append(aliasGroup(12, 2, addressSlots.value(2)));
    return QJsonDocument(tree).toJson();
}

bool ethArguments(const QByteArray& body, QStringList& args)
{
    qDebug().noquote() << "setEthConfig:" << logSafe(QString::fromUtf8(body));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        logMessage(QString("Error: setEthConfig - Invalid JSON: %1").arg(error.errorString()), 0);
        return false;
    }

    // Places 0 to 4 are eth0's method, address, netmask, gateway and dns; 5 to 8 and 9 to 12 are
    // enabled, address, netmask and gateway of the two aliases. Filling the list with empty
    // strings first keeps the later arguments in place when a group is absent from the tree.
    QStringList positions;
    for (int i = 0; i < 13; ++i) {
        positions << QString();
    }
    // Valid JSON that is not an array reads as an empty one, so it still yields thirteen arguments
    // and true.
    for (const QJsonValue& groupValue : document.array()) {
        const QJsonObject group = groupValue.toObject();
        const QString name = stringMember(group, "name");
        const EthInterfaceConfig config = interfaceFromChildren(group.value("_children").toArray());
        if (name == QLatin1String("eth0")) {
            positions[0] = config.method;
            positions[1] = config.address;
            positions[2] = config.netmask;
            positions[3] = config.gateway;
            positions[4] = config.dns;
        } else if (name == QLatin1String("eth0:1") || name == QLatin1String("eth0:2")) {
            const int first = (name == QLatin1String("eth0:1")) ? 5 : 9;
            positions[first] = config.enabled ? "yes" : "no";
            positions[first + 1] = config.address;
            positions[first + 2] = config.netmask;
            positions[first + 3] = config.gateway;
        }
    }
    // Place 3 is eth0's gateway; 8 and 12 are first + 3 of the aliases. Absent groups get the
    // default too.
    for (int gateway : {3, 8, 12}) {
        if (positions[gateway].isEmpty()) {
            positions[gateway] = "0.0.0.0";
        }
    }
    args = positions;
    return true;
}

bool setEthConfig(const QByteArray& body, const QString& path)
{
    // The && keeps a body that failed to parse away from the runner. The set-up to return to
    // passes through the same conversion as an edit, so both calls have the same argument layout.
    ConfigureCall change;
    return ethArguments(body, change.arguments)
           && requestChange(EthConfigure::instance(), "setEthConfig", "Ethernet", change, [&path] {
                  ConfigureCall before;
                  ethArguments(ethConfig(path), before.arguments);
                  return before;
              });
}
