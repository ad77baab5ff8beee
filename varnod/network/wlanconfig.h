#pragma once

#include "options.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The set-up of wlan0 as read from the network files.
struct WlanState
{
    QString mode;                 // "master", "client" or "" (nothing found)
    QString method = "manual";    // client addressing: "auto" or fixed
    QString address;
    QString netmask;              // prefix length
    QString gateway = "0.0.0.0";
    QString dns;                  // the client connection's "dns=" line
    QString ssid;
    QString psk;                  // pre-shared key: never logged
    QString cipher;               // hostapd pairwise cipher
};

// Access-point mode from the legacy interfaces file (NetworkManager/legacyiface)
// and the hostapd file (NetworkManager/hostapd); otherwise client mode from
// the keyfile (NetworkManager/wlan0).
WlanState readWlanState(const VarnodOptions::NetworkSetup& files);

// The nine-node tree as JSON text. role is the caller's (0 guest, 1 operator,
// 2 admin): the psk value is filled in for an admin only, the one role that
// may change it.
QByteArray wlanConfig(int role, const VarnodOptions::NetworkSetup& files);

// The script's arguments for an edited tree, and the pre-shared key, which
// the script reads from its standard input (wlanKeyInput) and never gets as
// an argument. False (and args and psk left alone) when the body is not
// valid JSON.
bool wlanArguments(const QByteArray& body, QStringList& args, QString& psk);

// The script's standard input for a key: the key and a line feed.
QByteArray wlanKeyInput(const QString& psk);

// Hands the arguments of an edited tree to WlanConfigure. When WlanConfigure
// rolls unconfirmed changes back, the set-up it replaces is the tree as an
// admin reads it now (key included). False when the body is not valid JSON
// or no WlanConfigure exists.
bool setWlanConfig(const QByteArray& body, const VarnodOptions::NetworkSetup& files);

// {"found": whether the file path (Scripts/wlan0available) exists}.
QByteArray wlanHardwareFound(const QString& path);
