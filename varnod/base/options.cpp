#include "options.h"

#include <QRegularExpression>
#include <QThread>

#include <cmath>

namespace {

using Values = QMap<QString, QString>;

// The parse rules. Each key is read by exactly one of them, in
// VarnodOptions::fromSettings below.

// The text as it stands; an absent key gives the default (an empty value stays
// empty).
QString text(const Values& values, const char* key, const QString& fallback = QString())
{
    return values.value(QLatin1String(key), fallback);
}

// The text, or the default when the key is absent or empty.
QString nonEmptyText(const Values& values, const char* key, const QString& fallback)
{
    const QString value = values.value(QLatin1String(key));
    return value.isEmpty() ? fallback : value;
}

// A list of words separated by blanks or commas.
QStringList wordList(const Values& values, const char* key)
{
    return values.value(QLatin1String(key)).split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
}

// A decimal number from min to max; anything else gives the default.
int boundedNumber(const Values& values, const char* key, int fallback, int min, int max)
{
    bool ok = false;
    const int number = values.value(QLatin1String(key)).trimmed().toInt(&ok);
    return ok && number >= min && number <= max ? number : fallback;
}

// A byte count above zero; anything else gives the default.
qint64 byteCount(const Values& values, const char* key, qint64 fallback)
{
    bool ok = false;
    const qint64 count = values.value(QLatin1String(key)).trimmed().toLongLong(&ok);
    return ok && count > 0 ? count : fallback;
}

// A decimal number; an absent key gives the default, a value that is no
// number gives 0.
int numberOrZero(const Values& values, const char* key, int fallback)
{
    const auto found = values.find(QLatin1String(key));
    return found == values.end() ? fallback : found.value().toInt();
}

// A speed limit; an absent key gives the default, a value that is no number
// (NaN included, which would let every speed through) gives 0.
float speedLimit(const Values& values, const char* key, float fallback)
{
    const auto found = values.find(QLatin1String(key));
    if (found == values.end()) {
        return fallback;
    }
    const float value = found.value().toFloat();
    return std::isnan(value) ? 0.0f : value;
}

} // namespace

int VarnodOptions::defaultHttpThreads()
{
    // On two cores or fewer a second worker only adds lock hand-overs and
    // context switches: every request that can hold a worker for long runs
    // elsewhere (heavy-work queue, child process thread, password checks).
    const int cores = QThread::idealThreadCount();
    return cores <= 2 ? 1 : cores;
}

QString listenerAddress(const Values& values)
{
    const QString httpServer = text(values, "Network/httpserver");
    if (!httpServer.isEmpty()) {
        return httpServer.contains("://") ? httpServer : "http://" + httpServer;
    }
    const QString winHttpServer = text(values, "Network/win_httpserver");
    return winHttpServer.isEmpty() ? QStringLiteral("http://127.0.0.1:80") : winHttpServer;
}

VarnodOptions VarnodOptions::fromSettings(const Values& values)
{
    VarnodOptions o;

    o.network.kestro = text(values, "Network/kestro");
    o.network.listenAddress = listenerAddress(values);
    o.network.httpThreads = boundedNumber(values, "Network/httpthreads", o.network.httpThreads, 1, 256);
    o.network.maxBodySize = byteCount(values, "Network/maxbodysize", o.network.maxBodySize);
    o.network.allowOrigins = wordList(values, "Network/alloworigins");
    o.network.allowedHosts = wordList(values, "Network/allowedhosts");
    o.network.requestTimeoutSeconds =
        boundedNumber(values, "Network/requesttimeout", o.network.requestTimeoutSeconds, 0, 3600);
    o.network.maxStreams = boundedNumber(values, "Network/maxstreams", o.network.maxStreams, 0, 1024);
    o.network.maxHeadSize = boundedNumber(values, "Network/maxheadsize", int(o.network.maxHeadSize), 1024, 1048576);
    o.network.maxConnectionsPerAddress = boundedNumber(values, "Network/maxconnectionsperaddress",
                                                       o.network.maxConnectionsPerAddress, 0, 65536);
    o.network.certificate = text(values, "Network/certificate").trimmed();
    o.network.privateKey = text(values, "Network/privatekey").trimmed();

    o.general.resourcePath = text(values, "General/resourcepath");
    o.general.configPath = text(values, "General/configpath", o.general.configPath);
    o.general.reloadConfig = text(values, "Scripts/reloadconfig");

    o.login.administrator = text(values, "Login/administrator");
    o.login.operatorPassword = text(values, "Login/operator");
    o.login.maxBodySize = boundedNumber(values, "Login/maxbodysize", int(o.login.maxBodySize), 64, 1048576);
    o.login.waitingChecks = boundedNumber(values, "Login/waitingchecks", o.login.waitingChecks, 0, 64);
    o.login.maxFailures = boundedNumber(values, "Login/maxfailures", o.login.maxFailures, 0, 1000);
    o.login.failureWindowSeconds =
        boundedNumber(values, "Login/failurewindow", o.login.failureWindowSeconds, 1, 86400);
    o.login.lockoutSeconds = boundedNumber(values, "Login/lockout", o.login.lockoutSeconds, 1, 86400);
    o.login.sessionTimeoutSeconds =
        boundedNumber(values, "Login/sessiontimeout", o.login.sessionTimeoutSeconds, 0, 604800);

    o.metrics.token = text(values, "Metrics/token").trimmed();

    o.drive.vxmax = speedLimit(values, "Omnidrive/vxmax", o.drive.vxmax);
    o.drive.vymax = speedLimit(values, "Omnidrive/vymax", o.drive.vymax);
    o.drive.omegamax = speedLimit(values, "Omnidrive/omegamax", o.drive.omegamax);

    o.tessel.interpreter = text(values, "Tessel/path", o.tessel.interpreter);
    o.tessel.programPath = nonEmptyText(values, "Tessel/programpath", o.tessel.programPath);
    o.tessel.outputMaxSize = numberOrZero(values, "Tessel/outputMaxSize", o.tessel.outputMaxSize);
    o.tessel.globalVariableOutputInterval =
        numberOrZero(values, "Tessel/globalVariableOutputInterval", o.tessel.globalVariableOutputInterval);

    o.services.listServices = text(values, "Scripts/listservices");
    o.services.serviceState = text(values, "Scripts/servicestate");
    o.services.startStopService = text(values, "Scripts/startstopservice");
    o.services.enableService = text(values, "Scripts/enableservice");
    o.services.systemctl = text(values, "Scripts/systemctl", o.services.systemctl);
    o.services.unitPath = text(values, "Services/unitpath", o.services.unitPath);

    o.networkSetup.configureEth = text(values, "Scripts/configureeth");
    o.networkSetup.configureWlan = text(values, "Scripts/configurewlan");
    o.networkSetup.nmcli = text(values, "Scripts/nmcli", o.networkSetup.nmcli);
    o.networkSetup.wlan0Available = text(values, "Scripts/wlan0available");
    o.networkSetup.eth0File = text(values, "NetworkManager/eth0");
    o.networkSetup.wlan0File = text(values, "NetworkManager/wlan0");
    o.networkSetup.legacyIface = text(values, "NetworkManager/legacyiface");
    o.networkSetup.hostapd = text(values, "NetworkManager/hostapd");
    o.networkSetup.rollbackTimeoutSeconds = boundedNumber(values, "NetworkManager/rollbacktimeout",
                                                          o.networkSetup.rollbackTimeoutSeconds, 0, 3600);

    return o;
}
