/*
 * Reads wlan0's set-up from the network files into a WlanState, shows it as a JSON tree and turns
 * an edited tree back into a call of the configuration script. The interfaces file is tried first;
 * if it describes wlan0, the hostapd file completes the state, otherwise the NetworkManager
 * keyfile supplies it. A change passes through wlanArguments() and then goes to requestChange(),
 * together with a callback that can build the same kind of call from the present set-up. The
 * pre-shared key travels apart from the arguments, and debug lines show trees with its value
 * removed. Nothing is cached here, so each call reads the files again.
 */
#include "wlanconfig.h"

#include "configurerunner.h"
#include "itemnode.h"
#include "keyfileaddress.h"
#include "log.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTextStream>

using zor::kestro::daemons::logMessage;

namespace {

// Lowest role that gets the psk value; roles are compared by size, so the numbering must keep
// rising with the rights.
const int adminRole = 2;

QString withoutPrefix(const QString& line, const QString& prefix)
{
    return QString(line).remove(prefix);
}

// Reads the wlan0 stanza of the legacy interfaces file; a stanza found means
// access-point mode.
void readLegacyInterfaces(WlanState& state, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return;
    }
    QTextStream stream(&file);
    bool inWlan0 = false;
    QString line;
    while (stream.readLineInto(&line)) {
        // A stanza has no end mark, so it lasts until the next line with "iface". Lines ahead of
        // the wlan0 stanza, or after another interface's line, are skipped.
        if (line.contains(QLatin1String("iface"))) {
            if (!line.contains(QLatin1String("iface wlan0"))) {
                inWlan0 = false;
                continue;
            }
            // Set by the iface line alone, so a stanza without an address still means access-point
            // mode.
            state.mode = "master";
            inWlan0 = true;
        } else if (!inWlan0) {
            continue;
        }
        if (line.contains(QLatin1String("address"))) {
            state.address = withoutPrefix(line, "address").trimmed();
        } else if (line.contains(QLatin1String("netmask"))) {
            const QString mask = withoutPrefix(line, "netmask").trimmed();
            // The tree offers the prefix lengths 8, 16 and 24 only, so a mask other than these two
            // reads as 24, for example 255.255.255.128. Without a netmask line the value stays
            // empty.
            if (mask == QLatin1String("255.255.0.0")) {
                state.netmask = "16";
            } else if (mask == QLatin1String("255.0.0.0")) {
                state.netmask = "8";
            } else {
                state.netmask = "24";
            }
        }
    }
}

// Fills in ssid, key and cipher and leaves the mode alone, so a missing hostapd file still gives
// an access point with these three empty. Keys must start the line, which leaves out commented
// lines such as "#ssid=x"; if a key occurs twice, the last one counts.
void readHostapd(WlanState& state, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return;
    }
    QTextStream stream(&file);
    QString line;
    while (stream.readLineInto(&line)) {
        if (line.startsWith(QLatin1String("wpa_passphrase="))) {
            state.psk = withoutPrefix(line, "wpa_passphrase=");
        } else if (line.startsWith(QLatin1String("rsn_pairwise="))) {
            state.cipher = withoutPrefix(line, "rsn_pairwise=");
        } else if (line.startsWith(QLatin1String("ssid="))) {
            state.ssid = withoutPrefix(line, "ssid=");
        }
    }
}

// Reads the NetworkManager connection of wlan0. An access point that
// NetworkManager runs itself ("mode=ap" in [wifi]) is master mode as well,
// with its pairwise cipher from [wifi-security]; anything else is a client.
void readClientKeyfile(WlanState& state, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return;
    }
    // A keyfile that opens is enough for client mode, even an empty one. If it can't be opened,
    // the mode stays empty, meaning that nothing was found.
    state.mode = "client";
    QTextStream stream(&file);
    QString section;
    // Held back until the whole file is read, because an "address1=" line also sets state.gateway.
    // Applied at the end, a "gateway=" line wins whichever of the two comes first.
    QString gateway;
    QString line;
    while (stream.readLineInto(&line)) {
        if (line.startsWith('[')) {
            // Kept with its brackets, as the comparisons below expect.
            section = line;
        }
        const bool inIpv4 = section == QLatin1String("[ipv4]");
        // ssid and psk are tested before any section check, so they count wherever they stand.
        if (line.startsWith(QLatin1String("ssid="))) {
            state.ssid = withoutPrefix(line, "ssid=");
        } else if (line.startsWith(QLatin1String("psk="))) {
            state.psk = withoutPrefix(line, "psk=");
        } else if (section == QLatin1String("[wifi]") && line == QLatin1String("mode=ap")) {
            state.mode = "master";
        } else if (section == QLatin1String("[wifi-security]") && line.startsWith(QLatin1String("pairwise="))) {
            // "pairwise=ccmp;": one cipher reads as CCMP or TKIP, a list as TKIP.
            QString ciphers = withoutPrefix(line, "pairwise=").toUpper();
            // "ccmp;" has become "CCMP;" and ends as "CCMP". "ccmp;tkip;" ends as "CCMP;TKIP",
            // which wlanConfig() then shows as TKIP.
            if (ciphers.endsWith(';')) {
                ciphers.chop(1);
            }
            state.cipher = ciphers;
        } else if (!inIpv4) {
            // Everything below is for [ipv4] only. The [ipv6] section uses the same key names, and
            // its method or address must not overwrite the IPv4 one.
            continue;
        } else if (line.startsWith(QLatin1String("method="))) {
            state.method = withoutPrefix(line, "method=");
        } else if (line.startsWith(QLatin1String("address1="))) {
            const KeyfileAddress parsed = parseKeyfileAddress(withoutPrefix(line, "address1="));
            qDebug().noquote() << "wlanConfig: address" << parsed.address << "netmask"
                               << parsed.netmask << "gateway" << parsed.gateway;
            state.address = parsed.address;
            state.netmask = parsed.netmask;
            state.gateway = parsed.gateway;
        } else if (line.startsWith(QLatin1String("gateway="))) {
            gateway = withoutPrefix(line, "gateway=");
        } else if (line.startsWith(QLatin1String("dns="))) {
            state.dns = withoutPrefix(line, "dns=");
        }
    }
    // NetworkManager keeps the gateway in a line of its own.
    if (!gateway.isEmpty()) {
        state.gateway = gateway;
    }
}

// A copy of a tree or edited body whose psk nodes carry no value, for debug
// lines.
QJsonArray withoutPsk(const QJsonArray& nodes)
{
    QJsonArray shown;
    for (const QJsonValue& value : nodes) {
        QJsonObject node = value.toObject();
        // toObject() on something that is no object gives an empty one, so the isObject() test
        // makes sure that stray values are copied as they are. A psk node keeps its name and loses
        // only its value.
        if (value.isObject() && node.value("name").toString() == QLatin1String("psk")) {
            node.remove("value");
            shown.append(node);
        } else {
            shown.append(value);
        }
    }
    return shown;
}

} // namespace

WlanState readWlanState(const VarnodOptions::NetworkSetup& files)
{
    WlanState state;
    readLegacyInterfaces(state, files.legacyIface);
    // The mode doubles as the sign that the interfaces file described wlan0, so that file must be
    // read first. The hostapd file on its own never selects access-point mode.
    if (!state.mode.isEmpty()) {
        readHostapd(state, files.hostapd);
    } else {
        readClientKeyfile(state, files.wlan0File);
    }
    return state;
}

QByteArray wlanConfig(int role, const VarnodOptions::NetworkSetup& files)
{
    const WlanState state = readWlanState(files);
    const QString everyMode = "master,client,auto,manual";
    const QString fixedAddress = "client,manual";

    QJsonArray tree;
    tree.append(itemNode(1, "type", state.mode, "select", {"master", "client"}, everyMode));
    // Only the exact text "auto" is kept; whatever else the file holds shows as manual, so the
    // value is always one of the two choices.
    tree.append(itemNode(2, "method", state.method == QLatin1String("auto") ? "auto" : "manual",
                         "select", {"auto", "manual"}, "client,auto,manual"));
    tree.append(itemNode(3, "address", state.address, "input", {}, fixedAddress));
    tree.append(itemNode(4, "netmask", state.netmask, "select", {"8", "16", "24"}, fixedAddress));
    tree.append(itemNode(5, "gateway", state.gateway, "input", {}, fixedAddress));
    tree.append(itemNode(6, "dns", state.dns, "input", {}, fixedAddress));
    tree.append(itemNode(7, "ssid", state.ssid, "input", {}, everyMode));
    // The node is appended for every role and only its value depends on the role, so ids and shape
    // don't change.
    tree.append(itemNode(8, "psk", role >= adminRole ? state.psk : QString(), "input", {},
                         everyMode));
    tree.append(itemNode(9, "cipher", state.cipher == QLatin1String("CCMP") ? "CCMP" : "TKIP",
                         "select", {"CCMP", "TKIP"}, "master"));

    // The returned text may hold the key, so the debug line prints a stripped copy and not the
    // tree itself.
    qDebug().noquote() << "wlanConfig:" << QJsonDocument(withoutPsk(tree)).toJson();
    return QJsonDocument(tree).toJson();
}

// Starts from a map of defaults, lays the body's nodes over it and picks one of three argument
// forms. args and psk are assigned only after the parse has succeeded, which is what leaves them
// untouched on failure.
bool wlanArguments(const QByteArray& body, QStringList& args, QString& psk)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        // The body may hold the key even when it is no valid JSON: show none of it.
        qDebug().noquote() << "setWlanConfig: body of" << body.size() << "bytes is no valid JSON";
        // errorString() describes the kind of error and quotes nothing of the body, so it can be
        // logged.
        logMessage(QString("Error: setWlanConfig - Invalid JSON: %1").arg(error.errorString()), 0);
        return false;
    }
    // For valid JSON that is not an array this is empty; the call then goes on with the defaults
    // and returns true.
    const QJsonArray nodes = document.array();
    qDebug().noquote() << "setWlanConfig:" << QJsonDocument(withoutPsk(nodes)).toJson();

    // The keys are also the list of accepted names. A new field needs an entry here, or its node
    // is ignored.
    QMap<QString, QString> values{
        {"type", ""},     {"method", "manual"}, {"address", ""},
        {"netmask", ""},  {"gateway", "0.0.0.0"}, {"dns", ""},
        {"ssid", ""},     {"psk", ""},          {"cipher", ""},
    };
    for (const QJsonValue& value : nodes) {
        const QJsonObject node = value.toObject();
        const QString name = node.value("name").toString();
        if (values.contains(name)) {
            // A later node with the same name wins. A value that is no string reads as empty and
            // replaces the default too.
            values[name] = node.value("value").toString();
        }
    }
    // The default only helps when the body has no gateway node; one sent with an empty value has
    // just overwritten it.
    if (values["gateway"].isEmpty()) {
        values["gateway"] = "0.0.0.0";
    }
    QString dns = values["dns"];
    if (!dns.isEmpty() && !dns.endsWith(';')) {
        dns += ';';
    }

    // Any type other than "master" counts as client, and any method other than "auto" as a fixed
    // address. The script's arguments are positional, so empty values stay in the list to keep the
    // later ones in place.
    if (values["type"] == QLatin1String("master")) {
        args = QStringList{"master", values["ssid"], values["cipher"]};
    } else if (values["method"] != QLatin1String("auto")) {
        args = QStringList{"client", "static", values["address"], values["netmask"],
                           values["gateway"], dns, values["ssid"]};
    } else {
        args = QStringList{"client", "dhcp", values["ssid"]};
    }
    psk = values["psk"];
    return true;
}

QByteArray wlanKeyInput(const QString& psk)
{
    // An empty key still gives a line feed, so a script that reads one line gets an empty line and
    // not the end of input.
    return psk.toUtf8() + '\n';
}

namespace {

// The script's call for a tree or edited body; false when it is no JSON.
bool wlanCall(const QByteArray& body, ConfigureCall& call)
{
    QString psk;
    if (!wlanArguments(body, call.arguments, psk)) {
        return false;
    }
    call.input = wlanKeyInput(psk);
    return true;
}

} // namespace

bool setWlanConfig(const QByteArray& body, const VarnodOptions::NetworkSetup& files)
{
    ConfigureCall change;
    // The && keeps a body that failed to parse from reaching requestChange(). The callback reads
    // the tree with the admin role because a lower role would give an empty key, and a set-up
    // restored from that would lack it. It holds files by reference, so it must run while the
    // caller's object still exists.
    return wlanCall(body, change)
           && requestChange(WlanConfigure::instance(), "setWlanConfig", "WLAN", change, [&files] {
                  ConfigureCall before;
                  wlanCall(wlanConfig(adminRole, files), before);
                  return before;
              });
}

QByteArray wlanHardwareFound(const QString& path)
{
    QJsonObject object;
    // An unset setting gives an empty path, which reports false.
    object.insert("found", !path.isEmpty() && QFileInfo::exists(path));
    return QJsonDocument(object).toJson();
}
