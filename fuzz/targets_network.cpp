// Readers of the Ethernet and WLAN files, and the bodies of the two network
// configuration writes.

#include "ethconfig.h"
#include "settings.h"
#include "targets.h"
#include "wlanconfig.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace fuzz {

namespace {

// A pre-shared key that can be looked for in the debug output without
// matching by chance: letters and digits only, at least four of them.
bool isDistinctive(const QString& secret)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9]{4,}$"));
    return pattern.match(secret).hasMatch();
}

// Checks the shape of a tree of item nodes: ids counting from first, each
// node with a name, a string value and a type.
QString checkItems(const QJsonArray& items, int& id)
{
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        if (item.value("id").toInt() != id++) {
            return "ids are not consecutive";
        }
        if (!item.value("name").isString() || !item.value("value").isString()
            || !item.value("type").isString()) {
            return "an item lacks its name, value or type";
        }
    }
    return QString();
}

} // namespace

// Input: the NetworkManager connection file of the wired interface.
QString ethFile(Environment& environment, const QByteArray& input)
{
    const char* target = "eth_file";
    if (!environment.writeFile("eth0.nmconnection", input)) {
        return detail::failure(target, "cannot write the input file");
    }
    const QMap<int, EthInterfaceConfig> addressSlots = readEthConfigFile(VarnodOptions::fromSettings(settings.values).networkSetup.eth0File);
    if (!addressSlots.value(0).enabled) {
        return detail::failure(target, "slot 0 is not enabled");
    }

    QJsonParseError error;
    const QJsonDocument tree = QJsonDocument::fromJson(ethConfig(VarnodOptions::fromSettings(settings.values).networkSetup.eth0File), &error);
    if (error.error != QJsonParseError::NoError || !tree.isArray()) {
        return detail::failure(target, "the tree is no JSON array");
    }
    const QJsonArray groups = tree.array();
    const QStringList names = {"eth0", "eth0:1", "eth0:2"};
    const QList<int> sizes = {5, 4, 4};
    if (groups.size() != 3) {
        return detail::failure(target, "the tree does not hold three groups");
    }
    int id = 1;
    for (int g = 0; g < 3; ++g) {
        const QJsonObject group = groups.at(g).toObject();
        if (group.value("name").toString() != names.at(g) || group.value("id").toInt() != id++) {
            return detail::failure(target, "a group is misnamed or misnumbered");
        }
        const QJsonArray children = group.value("_children").toArray();
        if (children.size() != sizes.at(g)) {
            return detail::failure(target, "a group has the wrong number of items");
        }
        const QString why = checkItems(children, id);
        if (!why.isEmpty()) {
            return detail::failure(target, why);
        }
    }
    return QString();
}

// Input: the legacy interfaces file, the hostapd file and the client
// keyfile, separated by zero bytes; a file the input does not reach is
// missing.
QString wlanFiles(Environment& environment, const QByteArray& input)
{
    const char* target = "wlan_files";
    const QList<QByteArray> parts = input.split('\0');
    const QStringList names = {"interfaces", "hostapd.conf", "wlan0.nmconnection"};
    for (int i = 0; i < names.size(); ++i) {
        QFile::remove(environment.path(names.at(i)));
        if (i < parts.size() && !environment.writeFile(names.at(i), parts.at(i))) {
            return detail::failure(target, "cannot write an input file");
        }
    }

    const WlanState state = readWlanState(VarnodOptions::fromSettings(settings.values).networkSetup);
    for (int role : {1, 2}) {
        DebugCapture debug;
        QJsonParseError error;
        const QJsonDocument tree = QJsonDocument::fromJson(wlanConfig(role, VarnodOptions::fromSettings(settings.values).networkSetup), &error);
        if (error.error != QJsonParseError::NoError || !tree.isArray() || tree.array().size() != 9) {
            return detail::failure(target, "the tree is no JSON array of nine items");
        }
        int id = 1;
        const QString why = checkItems(tree.array(), id);
        if (!why.isEmpty()) {
            return detail::failure(target, why);
        }
        const QJsonObject pskNode = tree.array().at(7).toObject();
        if (pskNode.value("name").toString() != "psk") {
            return detail::failure(target, "item 8 is not the psk");
        }
        const QString shown = pskNode.value("value").toString();
        if (role < 2 ? !shown.isEmpty() : shown != state.psk) {
            return detail::failure(target, "the psk is shown to the wrong role");
        }

        // The key may reach the debug output only where it is part of another
        // value: the tree without its psk, and any line of the files other
        // than a key line (an address line, for instance).
        if (isDistinctive(state.psk)) {
            QJsonArray withoutKey = tree.array();
            QJsonObject node = withoutKey.at(7).toObject();
            node.remove("value");
            withoutKey.replace(7, node);
            QString allowed = QString::fromUtf8(QJsonDocument(withoutKey).toJson());
            for (const QByteArray& part : parts) {
                for (const QByteArray& line : part.split('\n')) {
                    if (!line.startsWith("psk=") && !line.startsWith("wpa_passphrase=")) {
                        allowed += QString::fromUtf8(line) + QLatin1Char('\n');
                    }
                }
            }
            if (!allowed.contains(state.psk) && debug.text().contains(state.psk)) {
                return detail::failure(target, "the pre-shared key appears in the debug output");
            }
        }
    }
    return QString();
}

// Input: the body of a write of "/data/ethconfig" or "/data/wlanconfig".
QString jsonNetwork(Environment&, const QByteArray& input)
{
    const char* target = "json_network";
    if (detail::refusedByDispatcher(input)) {
        return QString();
    }
    const bool valid = detail::isJson(input);

    QStringList ethArgs;
    if (ethArguments(input, ethArgs) != valid) {
        return detail::failure(target, "ethArguments does not answer by the validity of the JSON");
    }
    if (valid) {
        if (ethArgs.size() != 13) {
            return detail::failure(target, "not thirteen Ethernet arguments");
        }
        for (int gateway : {3, 8, 12}) {
            if (ethArgs.at(gateway).isEmpty()) {
                return detail::failure(target, "an empty gateway argument");
            }
        }
    }

    DebugCapture debug;
    QStringList wlanArgs;
    QString psk;
    if (wlanArguments(input, wlanArgs, psk) != valid) {
        return detail::failure(target, "wlanArguments does not answer by the validity of the JSON");
    }
    if (!valid) {
        return QString();
    }
    if (wlanArgs.size() != 3 && wlanArgs.size() != 7) {
        return detail::failure(target, "neither three nor seven WLAN arguments");
    }
    // When the key occurs once in the body it is nowhere else in it, so
    // neither the arguments nor the debug output may show it.
    const QString compact = QString::fromUtf8(QJsonDocument::fromJson(input).toJson(QJsonDocument::Compact));
    if (isDistinctive(psk) && compact.count(psk) == 1 && wlanArgs.join('\n').contains(psk)) {
        return detail::failure(target, "the pre-shared key is among the WLAN arguments");
    }
    if (isDistinctive(psk) && compact.count(psk) == 1 && debug.text().contains(psk)) {
        return detail::failure(target, "the pre-shared key appears in the debug output");
    }
    return QString();
}

} // namespace fuzz
