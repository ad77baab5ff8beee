#pragma once
// varnod's options: every settings key the daemon reads, with its default,
// its range and its parse rule, turned once at start-up into typed values
// that are handed to the parts that need them.

#include <QMap>
#include <QString>
#include <QStringList>

struct VarnodOptions
{
    struct Network
    {
        QString kestro;          // Network/kestro: callod's RPC address; empty: the library's default
        QString listenAddress;   // Network/httpserver, else Network/win_httpserver
        int httpThreads = defaultHttpThreads(); // Network/httpthreads: 1 to 256
        qint64 maxBodySize = 64 * 1024 * 1024; // Network/maxbodysize: above 0
        QStringList allowOrigins; // Network/alloworigins: web sites whose writes are accepted
        QStringList allowedHosts; // Network/allowedhosts: host names besides IP literals, localhost and the machine's own
        int requestTimeoutSeconds = 60; // Network/requesttimeout: 0 to 3600; 0: no limit
        int maxStreams = 16;     // Network/maxstreams: live streams open at once (0 to 1024)
        qint64 maxHeadSize = 16 * 1024; // Network/maxheadsize: request line plus headers (1024 to 1048576)
        int maxConnectionsPerAddress = 32; // Network/maxconnectionsperaddress: 0 to 65536; 0: no cap
        QString certificate;     // Network/certificate: PEM file; with privatekey: HTTPS only
        QString privateKey;      // Network/privatekey: PEM file
    } network;

    struct General
    {
        QString resourcePath;    // General/resourcepath (always set by the start-up)
        QString configPath = QStringLiteral("/etc/kestro"); // General/configpath
        QString reloadConfig;    // Scripts/reloadconfig: restarts daemons after a configuration change
    } general;

    struct Login
    {
        QString administrator;   // Login/administrator: plain password or hash
        QString operatorPassword; // Login/operator
        qint64 maxBodySize = 4096; // Login/maxbodysize: largest login body (64 to 1048576)
        int waitingChecks = 4;   // Login/waitingchecks: hashed logins that may wait for the check (0 to 64)
        int maxFailures = 5;     // Login/maxfailures: failed logins of one address within the window (0: no limit)
        int failureWindowSeconds = 60; // Login/failurewindow
        int lockoutSeconds = 30; // Login/lockout: then its logins fail at once this long
        int sessionTimeoutSeconds = 3600; // Login/sessiontimeout: an idle sid loses its role (0: never)
    } login;

    struct Metrics
    {
        QString token;           // Metrics/token: bearer token of scrapers of /metrics; empty: admin sessions only
    } metrics;

    struct Drive
    {
        float vxmax = 2.0f;      // Omnidrive/vxmax (m/s); not a number: 0
        float vymax = 2.0f;      // Omnidrive/vymax
        float omegamax = 3.0f;   // Omnidrive/omegamax (rad/s)
    } drive;

    struct Tessel
    {
        QString interpreter = QStringLiteral("/usr/bin/tessel_interpreter"); // Tessel/path
        QString programPath = QStringLiteral("/home/kestro/programs");       // Tessel/programpath; empty: the default
        int outputMaxSize = 20;  // Tessel/outputMaxSize: output lines kept
        int globalVariableOutputInterval = 0; // Tessel/globalVariableOutputInterval (ms, 0: off)
    } tessel;

    struct Services
    {
        QString listServices;    // Scripts/listservices
        QString serviceState;    // Scripts/servicestate
        QString startStopService; // Scripts/startstopservice
        QString enableService;   // Scripts/enableservice
        QString systemctl = QStringLiteral("systemctl"); // Scripts/systemctl
        QString unitPath = QStringLiteral("/etc/systemd/system/"); // Services/unitpath
    } services;

    struct NetworkSetup
    {
        QString configureEth;    // Scripts/configureeth
        QString configureWlan;   // Scripts/configurewlan
        QString nmcli = QStringLiteral("nmcli"); // Scripts/nmcli
        QString wlan0Available;  // Scripts/wlan0available
        QString eth0File;        // NetworkManager/eth0
        QString wlan0File;       // NetworkManager/wlan0
        QString legacyIface;     // NetworkManager/legacyiface
        QString hostapd;         // NetworkManager/hostapd
        // NetworkManager/rollbacktimeout: seconds a change of the Ethernet or
        // WLAN set-up waits for PUT /data/networkconfirm before the set-up
        // before it is applied again (0 to 3600; 0: never rolled back)
        int rollbackTimeoutSeconds = 60;
    } networkSetup;

    // The default size of the HTTP worker pool: the number of cores, at least
    // 2. Requests never wait on child processes or password checks on a
    // worker, so more workers only cost CPU.
    static int defaultHttpThreads();

    // The options of a settings map; absent or unusable values take the
    // defaults above.
    static VarnodOptions fromSettings(const QMap<QString, QString>& values);
};

// The listener address of a settings map: Network/httpserver when set (with
// "http://" put in front when it names no scheme), else
// Network/win_httpserver, else "http://127.0.0.1:80".
QString listenerAddress(const QMap<QString, QString>& values);
