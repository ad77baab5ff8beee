#include "datahandler.h"

#include "accessmanager.h"
#include "configtree.h"
#include "configwriter.h"
#include "configurerunner.h"
#include "connectioninfo.h"
#include "ethconfig.h"
#include "log.h"
#include "programstore.h"
#include "restartdaemons.h"
#include "robotdata.h"
#include "scriptrunner.h"
#include "wlanconfig.h"
#include "servicecontrol.h"
#include "servicelist.h"

#include <QSet>

#include <vector>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logVerbosity;

namespace {

int requestRole(const QueryMap& query)
{
    AccessManager* accessManager = AccessManager::instance();
    return accessManager ? accessManager->role(query) : AccessManager::Guest;
}

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text of the JSON string whose contents run from begin to end (quotes
// excluded), escapes resolved as the parser resolves them. False when the
// parser would refuse the string (bytes that are no UTF-8), so that it never
// becomes a key.
bool jsonStringText(const char* begin, const char* end, QString* text)
{
    QByteArray raw;
    for (const char* p = begin; p < end; ++p) {
        if (*p != '\\') {
            raw += *p;
            continue;
        }
        const QString decoded = QString::fromUtf8(raw);
        if (decoded.toUtf8() != raw) {
            return false;
        }
        *text += decoded;
        raw.clear();
        if (++p == end) {
            break;
        }
        switch (*p) {
        case 'b': *text += QLatin1Char('\b'); break;
        case 'f': *text += QLatin1Char('\f'); break;
        case 'n': *text += QLatin1Char('\n'); break;
        case 'r': *text += QLatin1Char('\r'); break;
        case 't': *text += QLatin1Char('\t'); break;
        case 'u': {
            int unit = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = (p + 1 < end) ? hexValue(p[1]) : -1;
                if (digit < 0) {
                    return false;
                }
                unit = unit * 16 + digit;
                ++p;
            }
            *text += QChar(ushort(unit));
            break;
        }
        default: *text += QLatin1Char(*p); break;
        }
    }
    const QString decoded = QString::fromUtf8(raw);
    if (decoded.toUtf8() != raw) {
        return false;
    }
    *text += decoded;
    return true;
}

} // namespace

bool DataHandler::hasRepeatedContainerKey(const QByteArray& body)
{
    // One entry per open array or object, as deep as the parser goes, with
    // the keys of an object that had an array or object value.
    struct Level
    {
        bool object;
        QSet<QString> containerKeys;
    };
    const int maxDepth = 1024;
    std::vector<Level> levels;
    int beyondMaxDepth = 0;

    const char* p = body.constData();
    const char* const end = p + body.size();
    while (p < end) {
        const char c = *p;
        if (c == '{' || c == '[') {
            if (int(levels.size()) < maxDepth) {
                levels.push_back(Level{c == '{', {}});
            } else {
                ++beyondMaxDepth;
            }
            ++p;
        } else if (c == '}' || c == ']') {
            if (beyondMaxDepth > 0) {
                --beyondMaxDepth;
            } else if (!levels.empty()) {
                levels.pop_back();
            }
            ++p;
        } else if (c == '"') {
            const char* const begin = ++p;
            while (p < end && *p != '"') {
                p += (*p == '\\' && p + 1 < end) ? 2 : 1;
            }
            if (p >= end) {
                return false;
            }
            const char* const stringEnd = p++;
            // A string followed by ":" inside an object is a key.
            const char* next = p;
            while (next < end && isJsonSpace(*next)) {
                ++next;
            }
            if (next == end || *next != ':' || levels.empty() || !levels.back().object
                || beyondMaxDepth > 0) {
                continue;
            }
            ++next;
            while (next < end && isJsonSpace(*next)) {
                ++next;
            }
            QString key;
            if (!jsonStringText(begin, stringEnd, &key)) {
                continue;
            }
            Level& level = levels.back();
            if (level.containerKeys.contains(key)) {
                return true;
            }
            if (next < end && (*next == '{' || *next == '[')) {
                level.containerKeys.insert(key);
            }
        } else {
            ++p;
        }
    }
    return false;
}

DataHandler::DataHandler()
{
    // The program runner is created here.
    scriptRunner = new ScriptRunner;
    ScriptRunner* runner = scriptRunner;
    const ProgramStore programStore([runner](const QString& path) { return runner->isRunning(path); });

    // Reads, in this order. Roles: 0 none, 1 operator or admin, 2 admin.
    readRows = {
        // 1 "/data/config" (2)
        {"/data/config", false, 2, [](const QString&, const QueryMap&) { return createConfigData(); }},
        // 2 "/data/program"
        {"/data/program", false, 0,
         [programStore](const QString&, const QueryMap&) { return programStore.programList(); }},
        // 3 "/data/globalvars"
        {"/data/globalvars", false, 0, [runner](const QString&, const QueryMap&) { return runner->globalVarsJson(); }},
        // 4 "/data/tesselout"
        {"/data/tesselout", false, 0, [runner](const QString&, const QueryMap&) { return runner->outputJson(); }},
        // 5 "/data/ethinfo"
        {"/data/ethinfo", false, 0, [](const QString&, const QueryMap&) { return connectionInfo("eth0"); }},
        // 6 "/data/wlaninfo"
        {"/data/wlaninfo", false, 0, [](const QString&, const QueryMap&) { return connectionInfo("wlan"); }},
        // 7 "/data/ethconfig"
        {"/data/ethconfig", false, 0, [](const QString&, const QueryMap&) { return ethConfig(); }},
        // 8 "/data/ethconfigresult"
        {"/data/ethconfigresult", false, 0,
         [](const QString&, const QueryMap&) { return configResult(EthConfigure::instance()); }},
        // 9 "/data/wlanconfig" (1); the psk value is shown to an admin only
        {"/data/wlanconfig", false, 1,
         [](const QString&, const QueryMap& query) { return wlanConfig(requestRole(query)); }},
        // 10 "/data/wlanconfigresult"
        {"/data/wlanconfigresult", false, 0,
         [](const QString&, const QueryMap&) { return configResult(WlanConfigure::instance()); }},
        // 11 "/data/wlanhwfound"
        {"/data/wlanhwfound", false, 0, [](const QString&, const QueryMap&) { return wlanHardwareFound(); }},
        // 12 "/data/toolcharger"
        {"/data/toolcharger", false, 0, [](const QString&, const QueryMap&) { return toolChargerData(); }},
        // 13 "/data/powermanagement"
        {"/data/powermanagement", false, 0, [](const QString&, const QueryMap&) { return powerManagementData(); }},
        // 14 "/data/charger0"
        {"/data/charger0", false, 0, [](const QString&, const QueryMap&) { return chargerData(0); }},
        // 15 "/data/charger1"
        {"/data/charger1", false, 0, [](const QString&, const QueryMap&) { return chargerData(1); }},
        // 16 "/data/controllerinfo"
        {"/data/controllerinfo", false, 0, [](const QString&, const QueryMap&) { return controllerInfoData(); }},
        // 17 "/data/services"
        {"/data/services", false, 0, [](const QString&, const QueryMap&) { return ServiceList::createServiceListData(); }},
        // 18 "/data/servicestatus/" (prefix)
        {"/data/servicestatus/", true, 0,
         [](const QString& path, const QueryMap&) {
             return ServiceControl::createServiceStatusData(path.mid(int(qstrlen("/data/servicestatus/"))));
         }},
        // 19 "/data/analoginputarray"
        {"/data/analoginputarray", false, 0, [](const QString&, const QueryMap&) { return analogInputData(); }},
        // 20 "/data/digitalinputarray"
        {"/data/digitalinputarray", false, 0, [](const QString&, const QueryMap&) { return digitalInputData(); }},
        // 21 "/data/distancesensorarray"
        {"/data/distancesensorarray", false, 0, [](const QString&, const QueryMap&) { return distanceSensorData(); }},
        // 22 "/data/scan0"
        {"/data/scan0", false, 0, [](const QString&, const QueryMap&) { return scanData(); }},
        // 23 "/data/bumper"
        {"/data/bumper", false, 0, [](const QString&, const QueryMap&) { return bumperData(); }},
        // 24 "/data/odometry"
        {"/data/odometry", false, 0, [](const QString&, const QueryMap&) { return odometryData(); }},
        // 25 "/data/userrole"
        {"/data/userrole", false, 0,
         [](const QString&, const QueryMap& query) {
             AccessManager* accessManager = AccessManager::instance();
             return accessManager ? accessManager->userRoleData(query) : QByteArray();
         }},
    };

    // Writes, in this order.
    writeRows = {
        // 1 "/data/login"
        {"/data/login", 0,
         [](const QByteArray& body, const QueryMap& query, QByteArray& reply) {
             AccessManager* accessManager = AccessManager::instance();
             return accessManager ? accessManager->setData(body, query, reply) : false;
         }},
        // 2 "/data/config" (2)
        {"/data/config", 2,
         [](const QByteArray& body, const QueryMap&, QByteArray& reply) { return writeConfigData(body, reply); }},
        // 3 "/data/restartdaemons" (2)
        {"/data/restartdaemons", 2,
         [](const QByteArray& body, const QueryMap&, QByteArray&) { return restartDaemons(body); }},
        // 4 "/data/renameprogram" (1)
        {"/data/renameprogram", 1,
         [programStore](const QByteArray& body, const QueryMap&, QByteArray&) { return programStore.rename(body); }},
        // 5 "/data/startStopProgram" (1)
        {"/data/startStopProgram", 1,
         [runner](const QByteArray& body, const QueryMap&, QByteArray&) { return runner->startStopProgram(body); }},
        // 6 "/data/remove" (1)
        {"/data/remove", 1,
         [programStore](const QByteArray& body, const QueryMap&, QByteArray&) { return programStore.remove(body); }},
        // 7 "/data/ethconfig" (2)
        {"/data/ethconfig", 2, [](const QByteArray& body, const QueryMap&, QByteArray&) { return setEthConfig(body); }},
        // 8 "/data/wlanconfig" (2)
        {"/data/wlanconfig", 2,
         [](const QByteArray& body, const QueryMap&, QByteArray&) { return setWlanConfig(body); }},
        // 9 "/data/omnidrive" (1)
        {"/data/omnidrive", 1,
         [](const QByteArray& body, const QueryMap&, QByteArray&) { return omniDriveData(body); }},
        // 10 "/data/digitaloutputarray" (1)
        {"/data/digitaloutputarray", 1,
         [](const QByteArray& body, const QueryMap&, QByteArray&) { return digitalOutputData(body); }},
        // 11 "/data/relayarray" (1)
        {"/data/relayarray", 1,
         [](const QByteArray& body, const QueryMap&, QByteArray&) { return relayData(body); }},
        // 12 "/data/startService" (1)
        {"/data/startService", 1,
         [](const QByteArray& body, const QueryMap&, QByteArray&) { return ServiceControl::startService(body); }},
        // 13 "/data/stopService" (1)
        {"/data/stopService", 1,
         [](const QByteArray& body, const QueryMap&, QByteArray&) { return ServiceControl::stopService(body); }},
        // 14 "/data/activateService" (2)
        {"/data/activateService", 2,
         [](const QByteArray& body, const QueryMap&, QByteArray&) { return ServiceControl::activateService(body); }},
        // 15 "/data/deactivateService" (2)
        {"/data/deactivateService", 2,
         [](const QByteArray& body, const QueryMap&, QByteArray&) { return ServiceControl::deactivateService(body); }},
        // 16 "/data/uploadProgram" (1)
        {"/data/uploadProgram", 1,
         [programStore](const QByteArray& body, const QueryMap&, QByteArray& reply) {
             return programStore.upload(body, reply);
         }},
    };
}

DataHandler::DataHandler(std::vector<ReadRow> reads, std::vector<WriteRow> writes)
    : readRows(std::move(reads))
    , writeRows(std::move(writes))
{
}

DataHandler::~DataHandler()
{
    // The program runner is deleted here.
    delete scriptRunner;
}

QByteArray DataHandler::data(const QString& path, const QueryMap& query) const
{
    if (logVerbosity() >= 2) {
        logMessage(QString("DataHandler::data with path %1").arg(path), 2);
    }
    int role = -1; // looked up once, on the first row that needs it
    for (const ReadRow& row : readRows) {
        const bool match = row.prefix ? path.startsWith(row.path) : path == row.path;
        if (!match) {
            continue;
        }
        if (row.minRole > AccessManager::Guest) {
            if (role < 0) {
                role = requestRole(query);
            }
            if (role < row.minRole) {
                continue;
            }
        }
        return row.serve(path, query);
    }
    logMessage(QString("invalid -- %1").arg(path), 0);
    return QByteArray();
}

bool DataHandler::setData(const QString& path, const QueryMap& query, const QByteArray& body,
                          QByteArray& reply) const
{
    if (logVerbosity() >= 2) {
        // These two bodies carry a password or a network key.
        const bool secret = path == QLatin1String("/data/login") || path == QLatin1String("/data/wlanconfig");
        logMessage(QString("DataHandler::setData with path %1 and data %2")
                       .arg(path, secret ? QString() : QString::fromUtf8(body)),
                   2);
    }
    if (hasRepeatedContainerKey(body)) {
        logMessage(QString("Error: DataHandler::setData - Refused body with a repeated key for path %1")
                       .arg(path),
                   0);
        return false;
    }
    int role = -1;
    for (const WriteRow& row : writeRows) {
        if (path != row.path) {
            continue;
        }
        if (row.minRole > AccessManager::Guest) {
            if (role < 0) {
                role = requestRole(query);
            }
            if (role < row.minRole) {
                continue;
            }
        }
        return row.serve(body, query, reply);
    }
    logMessage(QString("Error: DataHandler::setData with path %1").arg(path), 0);
    return false;
}
