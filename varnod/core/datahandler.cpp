/*
 * Builds the list of /data endpoints as Route values and supplies the two functions that run them.
 * routes() pairs each path with its lowest role and a serving function; readRoute, writeRoute and
 * asyncWriteRoute turn such an entry into a Route whose action ends in data() or setData(). Those
 * two log the request, call the serving function and send the reply through the call's responder.
 * Actions hold copies of the settings they use but share one ScriptRunner by raw pointer, so a
 * route that uses it must not run once the DataHandler is destroyed.
 */
#include "datahandler.h"

#include "accessmanager.h"
#include "configtree.h"
#include "configwriter.h"
#include "configurerunner.h"
#include "connectioninfo.h"
#include "ethconfig.h"
#include "log.h"
#include "logtext.h"
#include "programstore.h"
#include "repeatedkeys.h"
#include "restartdaemons.h"
#include "robotdata.h"
#include "scriptrunner.h"
#include "servicecontrol.h"
#include "servicelist.h"
#include "wlanconfig.h"

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;
using zor::kestro::daemons::logVerbosity;

namespace {

constexpr auto Guest = AccessManager::Guest;
constexpr auto Operator = AccessManager::Operator;
constexpr auto Admin = AccessManager::Admin;

// Used both to match the path and to cut the name out of it, so the two cannot drift apart. The
// closing slash matters: a path without it does not match this row and is left to the general
// /data row.
const QString serviceStatusPrefix = QStringLiteral("/data/servicestatus/");

// A read route whose serving needs nothing of the request.
Route read(const QString& path, AccessManager::Role minRole, std::function<QByteArray()> serve)
{
    // The wrapping lambda is never empty, even around an empty serve, so a row made here never
    // counts as a fallback. A row without a serving function has to call readRoute with nullptr
    // itself.
    return DataHandler::readRoute(path, false, minRole, [serve](const RouteCall&) { return serve(); });
}

// A write route whose serving needs the body only.
Route write(const QString& path, AccessManager::Role minRole, std::function<bool(const QByteArray&)> serve)
{
    // The unnamed reply stays untouched, so these writes answer with an empty body and only the
    // status, 200 or 400, tells the result.
    return DataHandler::writeRoute(path, false, minRole, [serve](const RouteCall& call, QByteArray&) {
        return serve(call.request.body);
    });
}

} // namespace

DataHandler::DataHandler(const VarnodOptions& options)
    : options(options)
    , scriptRunner(new ScriptRunner(options.tessel))
{
}

DataHandler::~DataHandler()
{
    delete scriptRunner;
}

std::vector<Route> DataHandler::routes() const
{
    ScriptRunner* runner = scriptRunner;
    const QString configPath = options.general.configPath;
    const QString reloadConfig = options.general.reloadConfig;
    // Captured by value in the list, rename, remove and upload actions; the callback lets the
    // store ask the shared runner whether the program at a path is running.
    const ProgramStore programStore(options.tessel.programPath,
                                    [runner](const QString& path) { return runner->isRunning(path); });

    // Order matters where paths overlap: the /data prefix row also fits the read paths above it,
    // so it has to stay behind them. A path may stand once among the reads and once among the
    // writes with different roles: /data/wlanconfig needs Operator to read and Admin to change.
    return {
        // Reads, in this order.
        readRoute("/data/config", false, Admin, [configPath](const RouteCall&) { return createConfigData(configPath); },
                  /*secretReply=*/true),
        read("/data/program", Guest, [programStore] { return programStore.programList(); }),
        read("/data/globalvars", Guest, [runner] { return runner->globalVarsJson(); }),
        read("/data/tesselout", Guest, [runner] { return runner->outputJson(); }),
        read("/data/ethinfo", Guest, [] { return connectionInfo("eth0"); }),
        read("/data/wlaninfo", Guest, [] { return connectionInfo("wlan"); }),
        read("/data/ethconfig", Guest, [] { return ethConfig(); }),
        read("/data/ethconfigresult", Guest, [] { return configResult(EthConfigure::instance()); }),
        // The psk value is shown to an admin only.
        readRoute("/data/wlanconfig", false, Operator,
                  [](const RouteCall& call) { return wlanConfig(call.role()); }, /*secretReply=*/true),
        read("/data/wlanconfigresult", Guest, [] { return configResult(WlanConfigure::instance()); }),
        read("/data/wlanhwfound", Guest, [] { return wlanHardwareFound(); }),
        read("/data/toolcharger", Guest, [] { return toolChargerData(); }),
        read("/data/powermanagement", Guest, [] { return powerManagementData(); }),
        read("/data/charger0", Guest, [] { return chargerData(0); }),
        read("/data/charger1", Guest, [] { return chargerData(1); }),
        read("/data/controllerinfo", Guest, [] { return controllerInfoData(); }),
        read("/data/services", Guest, [] { return ServiceList::createServiceListData(); }),
        // The service name is the rest of the path, still encoded.
        readRoute(serviceStatusPrefix, true, Guest,
                  [](const RouteCall& call) {
                      // "/data/servicestatus/abc" gives "abc"; a path that ends at the slash gives
                      // an empty name.
                      return ServiceControl::createServiceStatusData(
                          call.request.path.mid(serviceStatusPrefix.size()));
                  }),
        read("/data/analoginputarray", Guest, [] { return analogInputData(); }),
        read("/data/digitalinputarray", Guest, [] { return digitalInputData(); }),
        read("/data/distancesensorarray", Guest, [] { return distanceSensorData(); }),
        read("/data/scan0", Guest, [] { return scanData(); }),
        read("/data/bumper", Guest, [] { return bumperData(); }),
        read("/data/odometry", Guest, [] { return odometryData(); }),
        readRoute("/data/userrole", false, Guest,
                  [](const RouteCall& call) {
                      AccessManager* accessManager = AccessManager::instance();
                      return accessManager ? accessManager->userRoleData(call.request.query) : QByteArray();
                  }),
        // Any other path that begins with /data.
        readRoute("/data", true, Guest, nullptr),

        // Writes, in this order.
        asyncWriteRoute("/data/login", Guest,
                        [](const RouteCall& call, Done done) {
                            AccessManager* accessManager = AccessManager::instance();
                            // Every way out of this lambda has to lead to done, because only done
                            // sends the reply. Here the client gets 400 with an empty body.
                            if (!accessManager) {
                                done(false, QByteArray());
                                return;
                            }
                            // done is copied into the callback, so it stays valid if the reply
                            // comes after this lambda has returned. It is passed true whatever the
                            // reply says, so status 200 alone does not tell the outcome of the
                            // login.
                            accessManager->setData(call.request.body, call.request.query, call.request.peerAddress,
                                                   [done](const QByteArray& reply) { done(true, reply); });
                        },
                        /*secretBody=*/true),
        writeRoute("/data/config", false, Admin,
                   [configPath](const RouteCall& call, QByteArray& reply) {
                       // reply is sent on failure as well, so text written to it can accompany a
                       // 400.
                       return writeConfigData(call.request.body, reply, configPath);
                   }),
        write("/data/restartdaemons", Admin,
              [reloadConfig](const QByteArray& body) { return restartDaemons(body, reloadConfig); }),
        write("/data/renameprogram", Operator, [programStore](const QByteArray& body) { return programStore.rename(body); }),
        write("/data/startStopProgram", Operator, [runner](const QByteArray& body) { return runner->startStopProgram(body); }),
        write("/data/remove", Operator, [programStore](const QByteArray& body) { return programStore.remove(body); }),
        write("/data/ethconfig", Admin, [](const QByteArray& body) { return setEthConfig(body); }),
        writeRoute("/data/wlanconfig", false, Admin,
                   [](const RouteCall& call, QByteArray&) { return setWlanConfig(call.request.body); },
                   /*secretBody=*/true),
        write("/data/omnidrive", Operator, [](const QByteArray& body) { return omniDriveData(body); }),
        write("/data/digitaloutputarray", Operator, [](const QByteArray& body) { return digitalOutputData(body); }),
        write("/data/relayarray", Operator, [](const QByteArray& body) { return relayData(body); }),
        write("/data/startService", Operator, [](const QByteArray& body) { return ServiceControl::startService(body); }),
        write("/data/stopService", Operator, [](const QByteArray& body) { return ServiceControl::stopService(body); }),
        write("/data/activateService", Admin, [](const QByteArray& body) { return ServiceControl::activateService(body); }),
        write("/data/deactivateService", Admin,
              [](const QByteArray& body) { return ServiceControl::deactivateService(body); }),
        writeRoute("/data/uploadProgram", false, Operator,
                   [programStore](const RouteCall& call, QByteArray& reply) {
                       return programStore.upload(call.request.body, reply);
                   }),
        // Any other write.
        writeRoute(QString(), true, Guest, nullptr),
    };
}

Route DataHandler::readRoute(const QString& path, bool prefix, AccessManager::Role minRole, ReadFn serve,
                             bool secretReply)
{
    Route route;
    route.method = RouteMethod::Read;
    route.path = path;
    route.prefix = prefix;
    route.minRole = minRole;
    route.secretReply = secretReply;
    // Must be evaluated before the next line moves serve away, since a moved-from std::function
    // has unspecified content.
    route.fallback = !serve;
    // Captures no this, which works only while data() is a static member.
    route.action = [serve = std::move(serve)](const RouteCall& call) { data(call, serve); };
    return route;
}

// Adapts a serving function that returns its result to the done-callback form, so that setData()
// has to handle one form only.
Route DataHandler::writeRoute(const QString& path, bool prefix, AccessManager::Role minRole, WriteFn serve,
                              bool secretBody)
{
    Route route;
    route.method = RouteMethod::Write;
    route.path = path;
    route.prefix = prefix;
    route.minRole = minRole;
    route.secretBody = secretBody;
    route.readsBody = bool(serve);
    route.fallback = !serve;
    AsyncWriteFn async;
    // Wrapping an empty serve would make async non-empty: setData() would miss the fallback and
    // the call would throw std::bad_function_call.
    if (serve) {
        async = [serve = std::move(serve)](const RouteCall& call, const Done& done) {
            QByteArray reply;
            const bool ok = serve(call, reply);
            done(ok, reply);
        };
    }
    route.action = [async = std::move(async)](const RouteCall& call) { setData(call, async); };
    return route;
}

// serve takes over the duty to call done exactly once; until it does, the request stays
// unanswered. prefix, readsBody and fallback keep the defaults of Route.
Route DataHandler::asyncWriteRoute(const QString& path, AccessManager::Role minRole, AsyncWriteFn serve,
                                   bool secretBody)
{
    Route route;
    route.method = RouteMethod::Write;
    route.path = path;
    route.minRole = minRole;
    route.secretBody = secretBody;
    route.action = [serve = std::move(serve)](const RouteCall& call) { setData(call, serve); };
    return route;
}

// Answers 200 in either case; a path without a serving function shows only in the empty body and
// the level 0 log line.
void DataHandler::data(const RouteCall& call, const ReadFn& serve)
{
    const QString& path = call.request.path;
    const int verbosity = logVerbosity();
    if (verbosity >= 2) {
        logMessage(QString("DataHandler::data with path %1").arg(logSafe(path)), 2);
    }
    QByteArray body;
    if (serve) {
        body = serve(call);
    } else {
        logMessage(QString("invalid -- %1").arg(logSafe(path)), 0);
    }
    // Tested here so that the body is converted to text only when it will be logged.
    if (verbosity >= 3 && !call.secretReply) {
        logMessage(QString::fromUtf8(body), 3);
    }
    call.responder.send(HttpReply::json(200, body));
}

void DataHandler::setData(const RouteCall& call, const AsyncWriteFn& serve)
{
    const QString& path = call.request.path;
    const QByteArray& body = call.request.body;
    if (logVerbosity() >= 2) {
        // Both values go into one arg() call, which fills the places in a single pass. With
        // chained calls, a "%2" inside the path would be replaced by the body.
        logMessage(QString("DataHandler::setData with path %1 and data %2")
                       .arg(logSafe(path), call.secretBody ? QString() : logSafe(QString::fromUtf8(body))),
                   2);
    }
    // The repeated-key check has to come before serve, which may parse the body. {"a":[1],"a":2}
    // is refused because the earlier value is an array, while {"a":1,"a":2} passes.
    if (!serve) {
        logMessage(QString("Error: DataHandler::setData with path %1").arg(logSafe(path)), 0);
    } else if (hasRepeatedContainerKey(body)) {
        logMessage(QString("Error: DataHandler::setData - Refused body with a repeated key for path %1").arg(logSafe(path)),
                   0);
    } else {
        // Copied because the callback may run after setData() has returned, when a reference to
        // call could dangle.
        const Responder responder = call.responder;
        serve(call, [responder](bool ok, const QByteArray& reply) {
            responder.send(HttpReply::json(ok ? 200 : 400, reply));
        });
        // The callback now owns the reply; falling through would send a second one.
        return;
    }
    call.responder.send(HttpReply::json(400, QByteArray()));
}
