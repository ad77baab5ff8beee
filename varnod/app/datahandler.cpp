#include "datahandler.h"

#include "accessmanager.h"
#include "configtree.h"
#include "configwriter.h"
#include "configurerunner.h"
#include "connectioninfo.h"
#include "ethconfig.h"
#include "jsontext.h"
#include "log.h"
#include "networkconfirm.h"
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

const QString serviceStatusPrefix = QStringLiteral("/data/servicestatus/");

// Write bodies up to this size are checked and served on the HTTP worker that
// read them; larger ones (their repeated-key scan and parse take long) on the
// heavy-work queue.
constexpr int inlineBodyLimit = 64 * 1024;

// A read route whose serving needs nothing of the request.
Route read(const QString& path, AccessManager::Role minRole, std::function<QByteArray()> serve)
{
    return DataHandler::readRoute(path, false, minRole, [serve](const RouteCall&) { return serve(); });
}

// A write route whose serving needs the body only.
Route write(const QString& path, AccessManager::Role minRole, std::function<bool(const QByteArray&)> serve)
{
    return DataHandler::writeRoute(path, false, minRole, [serve](const RouteCall& call, QByteArray&) {
        return serve(call.request.body);
    });
}

// GET /data/stream: the reading streams' reply, not a JSON read. After
// stop() the streams refuse new viewers with 503.
Route streamRoute(ReadingStreams* streams)
{
    Route route;
    route.method = RouteMethod::Read;
    route.path = QStringLiteral("/data/stream");
    route.action = [streams](const RouteCall& call) {
        call.responder.send(streams->open(call.request.query, call.role() == AccessManager::Guest));
    };
    return route;
}

// A write that runs a service script; answered when the script has ended.
Route serviceWrite(const QString& path, AccessManager::Role minRole,
                   void (*control)(const QByteArray&, const VarnodOptions::Services&, ServiceControl::Done),
                   const VarnodOptions::Services& services)
{
    return DataHandler::asyncWriteRoute(path, minRole,
                                        [control, services](const RouteCall& call, const DataHandler::Done& done) {
                                            control(call.request.body, services,
                                                    [done](bool ok) { done(ok, QByteArray()); });
                                        });
}

// The route with its action run on the heavy-work queue for bodies larger
// than inlineLimit (for every body when negative). The job gets copies of the
// request and the responder: the originals end with the worker's call.
Route onHeavyWork(Route route, WorkQueue* heavy, int inlineLimit)
{
    route.action = [action = std::move(route.action), heavy, inlineLimit](const RouteCall& call) {
        if (inlineLimit >= 0 && call.request.body.size() <= inlineLimit) {
            action(call);
            return;
        }
        heavy->post([action, request = call.request, responder = call.responder, secretBody = call.secretBody,
                     secretReply = call.secretReply] {
            RouteCall later(request, responder);
            later.secretBody = secretBody;
            later.secretReply = secretReply;
            action(later);
        });
    };
    return route;
}

} // namespace

// The topics of the reading streams: each with the read its GET answers.
std::vector<ReadingStreams::Topic> readingTopics()
{
    return {
        {"odometry", odometryData},
        {"bumper", bumperData},
        {"distancesensorarray", distanceSensorData},
        {"analoginputarray", analogInputData},
        {"digitalinputarray", digitalInputData},
        {"powermanagement", powerManagementData},
        {"charger0", [] { return chargerData(0); }},
        {"charger1", [] { return chargerData(1); }},
        {"scan0", scanData},
        {"controllerinfo", controllerInfoData, /*text=*/true},
        {"toolcharger", toolChargerData, /*text=*/true},
        {"connection", connectionData},
    };
}

DataHandler::DataHandler(const VarnodOptions& options, StreamLimit& limit)
    : options(options)
    , scriptRunner(new ScriptRunner(options.tessel))
    , heavyWork(std::make_unique<WorkQueue>())
    , readingStreams(std::make_unique<ReadingStreams>(limit, readingTopics()))
{
}

void DataHandler::stopStreams()
{
    readingStreams->stop();
}

int DataHandler::readingStreamCount() const
{
    return readingStreams ? readingStreams->viewerCount() : 0;
}

DataHandler::~DataHandler()
{
    readingStreams.reset();
    heavyWork.reset();
    delete scriptRunner;
}

std::vector<Route> DataHandler::routes() const
{
    ScriptRunner* runner = scriptRunner;
    WorkQueue* heavy = heavyWork.get();
    ReadingStreams* streams = readingStreams.get();
    const QString configPath = options.general.configPath;
    const QString reloadConfig = options.general.reloadConfig;
    const VarnodOptions::Services services = options.services;
    const VarnodOptions::NetworkSetup network = options.networkSetup;
    const ProgramStore programStore(options.tessel.programPath,
                                    [runner](const QString& path) { return runner->isRunning(path); });

    std::vector<Route> rows = {
        // Reads, in this order.
        // The tree of every file takes much CPU: it is built on the heavy-work queue.
        asyncReadRoute("/data/config", false, Admin,
                       [heavy, configPath](const RouteCall&, ReadDone done) {
                           heavy->post([configPath, done] { done(createConfigData(configPath)); });
                       },
                       /*secretReply=*/true),
        read("/data/program", Guest, [programStore] { return programStore.programList(); }),
        read("/data/globalvars", Guest, [runner] { return runner->globalVarsJson(); }),
        read("/data/tesselout", Guest, [runner] { return runner->outputJson(); }),
        asyncReadRoute("/data/ethinfo", false, Guest,
                       [network](const RouteCall&, ReadDone done) { connectionInfo("eth0", network.nmcli, done); }),
        asyncReadRoute("/data/wlaninfo", false, Guest,
                       [network](const RouteCall&, ReadDone done) { connectionInfo("wlan", network.nmcli, done); }),
        read("/data/ethconfig", Guest, [network] { return ethConfig(network.eth0File); }),
        read("/data/ethconfigresult", Guest, [] { return configResult(EthConfigure::instance()); }),
        // The psk value is shown to an admin only.
        readRoute("/data/wlanconfig", false, Operator,
                  [network](const RouteCall& call) { return wlanConfig(call.role(), network); },
                  /*secretReply=*/true),
        read("/data/wlanconfigresult", Guest, [] { return configResult(WlanConfigure::instance()); }),
        read("/data/wlanhwfound", Guest, [network] { return wlanHardwareFound(network.wlan0Available); }),
        read("/data/networkconfirm", Guest,
             [network] { return networkConfirmState(network.rollbackTimeoutSeconds); }),
        // The information texts as JSON: the robot's text when it is JSON,
        // else its JSON string.
        read("/data/toolcharger", Guest, [] { return asJsonValue(toolChargerData()); }),
        read("/data/powermanagement", Guest, [] { return powerManagementData(); }),
        read("/data/charger0", Guest, [] { return chargerData(0); }),
        read("/data/charger1", Guest, [] { return chargerData(1); }),
        read("/data/controllerinfo", Guest, [] { return asJsonValue(controllerInfoData()); }),
        asyncReadRoute("/data/services", false, Guest,
                       [services](const RouteCall&, ReadDone done) {
                           ServiceList::createServiceListData(services, done);
                       }),
        // The service name is the rest of the path, still encoded.
        asyncReadRoute(serviceStatusPrefix, true, Guest,
                       [services](const RouteCall& call, ReadDone done) {
                           ServiceControl::createServiceStatusData(call.request.path.mid(serviceStatusPrefix.size()),
                                                                   services.systemctl, done);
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
        // The readings as server-sent events.
        streamRoute(streams),
        // Any other path that begins with /data.
        readRoute("/data", true, Guest, nullptr),

        // Writes, in this order.
        asyncWriteRoute("/data/login", Guest,
                        [](const RouteCall& call, Done done) {
                            AccessManager* accessManager = AccessManager::instance();
                            if (!accessManager) {
                                done(false, QByteArray());
                                return;
                            }
                            accessManager->setData(call.request.body, call.request.query, call.request.peerAddress,
                                                   [done](const QByteArray& reply) { done(true, reply); });
                        },
                        /*secretBody=*/true),
        asyncWriteRoute("/data/config", Admin,
                        [heavy, configPath](const RouteCall& call, Done done) {
                            const QByteArray body = call.request.body;
                            heavy->post([body, configPath, done] {
                                QByteArray reply;
                                const bool ok = writeConfigData(body, reply, configPath);
                                done(ok, reply);
                            });
                        }),
        write("/data/restartdaemons", Admin,
              [reloadConfig](const QByteArray& body) { return restartDaemons(body, reloadConfig); }),
        write("/data/renameprogram", Operator, [programStore](const QByteArray& body) { return programStore.rename(body); }),
        write("/data/startStopProgram", Operator, [runner](const QByteArray& body) { return runner->startStopProgram(body); }),
        write("/data/remove", Operator, [programStore](const QByteArray& body) { return programStore.remove(body); }),
        write("/data/ethconfig", Admin, [network](const QByteArray& body) { return setEthConfig(body, network.eth0File); }),
        writeRoute("/data/wlanconfig", false, Admin,
                   [network](const RouteCall& call, QByteArray&) { return setWlanConfig(call.request.body, network); },
                   /*secretBody=*/true),
        // Keeps the network changes waiting for it; the body is not looked at.
        write("/data/networkconfirm", Admin, [](const QByteArray&) { return confirmNetworkChange(); }),
        write("/data/omnidrive", Operator, [](const QByteArray& body) { return omniDriveData(body); }),
        write("/data/digitaloutputarray", Operator, [](const QByteArray& body) { return digitalOutputData(body); }),
        write("/data/relayarray", Operator, [](const QByteArray& body) { return relayData(body); }),
        serviceWrite("/data/startService", Operator, &ServiceControl::startService, services),
        serviceWrite("/data/stopService", Operator, &ServiceControl::stopService, services),
        serviceWrite("/data/activateService", Admin, &ServiceControl::activateService, services),
        serviceWrite("/data/deactivateService", Admin, &ServiceControl::deactivateService, services),
        writeRoute("/data/uploadProgram", false, Operator,
                   [programStore](const RouteCall& call, QByteArray& reply) {
                       return programStore.upload(call.request.body, reply);
                   }),
        // Any other write.
        writeRoute(QString(), true, Guest, nullptr),
    };
    // Large bodies of any write are scanned and served off the HTTP workers;
    // a program upload (parsed and written to disk) always is.
    for (Route& row : rows) {
        if (row.method == RouteMethod::Write && row.readsBody) {
            const bool upload = row.path == QLatin1String("/data/uploadProgram");
            row = onHeavyWork(std::move(row), heavy, upload ? -1 : inlineBodyLimit);
        }
    }
    return rows;
}

Route DataHandler::readRoute(const QString& path, bool prefix, AccessManager::Role minRole, ReadFn serve,
                             bool secretReply)
{
    if (!serve) {
        return asyncReadRoute(path, prefix, minRole, nullptr, secretReply);
    }
    Route route = readRow(path, prefix, minRole, secretReply);
    // Answered directly, without the detour through a completion.
    route.action = [serve = std::move(serve)](const RouteCall& call) {
        logRead(call);
        replyToRead(call.responder, call.secretReply, serve(call));
    };
    return route;
}

Route DataHandler::asyncReadRoute(const QString& path, bool prefix, AccessManager::Role minRole, AsyncReadFn serve,
                                  bool secretReply)
{
    Route route = readRow(path, prefix, minRole, secretReply);
    route.fallback = !serve;
    route.action = [serve = std::move(serve)](const RouteCall& call) { data(call, serve); };
    return route;
}

Route DataHandler::readRow(const QString& path, bool prefix, AccessManager::Role minRole, bool secretReply)
{
    Route route;
    route.method = RouteMethod::Read;
    route.path = path;
    route.prefix = prefix;
    route.minRole = minRole;
    route.secretReply = secretReply;
    return route;
}

Route DataHandler::writeRoute(const QString& path, bool prefix, AccessManager::Role minRole, WriteFn serve,
                              bool secretBody)
{
    AsyncWriteFn async;
    if (serve) {
        async = [serve = std::move(serve)](const RouteCall& call, const Done& done) {
            QByteArray reply;
            const bool ok = serve(call, reply);
            done(ok, reply);
        };
    }
    Route route = asyncWriteRoute(path, minRole, std::move(async), secretBody);
    route.prefix = prefix;
    return route;
}

Route DataHandler::asyncWriteRoute(const QString& path, AccessManager::Role minRole, AsyncWriteFn serve,
                                   bool secretBody)
{
    Route route;
    route.method = RouteMethod::Write;
    route.path = path;
    route.minRole = minRole;
    route.secretBody = secretBody;
    // Without a serving function the write fails whatever its body says.
    route.readsBody = bool(serve);
    route.fallback = !serve;
    route.action = [serve = std::move(serve)](const RouteCall& call) { setData(call, serve); };
    return route;
}

void DataHandler::logRead(const RouteCall& call)
{
    if (logVerbosity() >= 2) {
        logMessage(QString("DataHandler::data with path %1").arg(logSafe(call.request.path)), 2);
    }
}

void DataHandler::replyToRead(const Responder& responder, bool secretReply, const QByteArray& body)
{
    if (logVerbosity() >= 3 && !secretReply) {
        logMessage(QString::fromUtf8(body), 3);
    }
    responder.send(HttpReply::json(200, body));
}

void DataHandler::data(const RouteCall& call, const AsyncReadFn& serve)
{
    logRead(call);
    if (!serve) {
        logMessage(QString("invalid -- %1").arg(logSafe(call.request.path)), 0);
        replyToRead(call.responder, call.secretReply, QByteArray());
        return;
    }
    serve(call, [responder = call.responder, secretReply = call.secretReply](const QByteArray& body) {
        replyToRead(responder, secretReply, body);
    });
}

void DataHandler::setData(const RouteCall& call, const AsyncWriteFn& serve)
{
    const QString& path = call.request.path;
    const QByteArray& body = call.request.body;
    if (logVerbosity() >= 2) {
        logMessage(QString("DataHandler::setData with path %1 and data %2")
                       .arg(logSafe(path), call.secretBody ? QString() : logSafe(QString::fromUtf8(body))),
                   2);
    }
    if (!serve) {
        logMessage(QString("Error: DataHandler::setData with path %1").arg(logSafe(path)), 0);
    } else if (hasRepeatedContainerKey(body)) {
        logMessage(QString("Error: DataHandler::setData - Refused body with a repeated key for path %1").arg(logSafe(path)),
                   0);
    } else {
        const Responder responder = call.responder;
        serve(call, [responder](bool ok, const QByteArray& reply) {
            responder.send(HttpReply::json(ok ? 200 : 400, reply));
        });
        return;
    }
    call.responder.send(HttpReply::json(400, QByteArray()));
}
