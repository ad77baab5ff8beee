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

#include <algorithm>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;
using zor::kestro::daemons::logVerbosity;

namespace {

constexpr auto Operator = AccessManager::Operator;
constexpr auto Admin = AccessManager::Admin;

const QString serviceStatusPrefix = QStringLiteral("/data/servicestatus/");

// Write bodies up to this size are checked and served on the HTTP worker that
// read them; larger ones (their repeated-key scan and parse take long) on the
// heavy-work queue.
constexpr int inlineBodyLimit = 64 * 1024;

// The log line of a read.
void logRead(const RouteCall& call)
{
    if (logVerbosity() >= 2) {
        logMessage(QString("DataHandler::data with path %1").arg(logSafe(call.request.path)), 2);
    }
}

// The reply to a read with its body (logged at level 3 unless secret).
void replyToRead(const Responder& responder, bool secretReply, const QByteArray& body)
{
    if (logVerbosity() >= 3 && !secretReply) {
        logMessage(QString::fromUtf8(body), 3);
    }
    responder.send(HttpReply::json(200, body));
}

// The log line of a write (without its body when secret).
void logWrite(const RouteCall& call)
{
    if (logVerbosity() >= 2) {
        logMessage(QString("DataHandler::setData with path %1 and data %2")
                       .arg(logSafe(call.request.path),
                            call.secretBody ? QString() : logSafe(QString::fromUtf8(call.request.body))),
                   2);
    }
}

// Logs a write and answers 400 to a body with a repeated container key;
// false when it is answered so.
bool admitWrite(const RouteCall& call)
{
    logWrite(call);
    if (!hasRepeatedContainerKey(call.request.body)) {
        return true;
    }
    logMessage(QString("Error: DataHandler::setData - Refused body with a repeated key for path %1")
                   .arg(logSafe(call.request.path)),
               0);
    call.responder.send(HttpReply::json(400, QByteArray()));
    return false;
}

void replyToWrite(const Responder& responder, bool ok, const QByteArray& reply)
{
    responder.send(HttpReply::json(ok ? 200 : 400, reply));
}

// The services' scripts are run on the child-process thread; the write is
// answered when the script has ended.
using ServiceScript = void (*)(const QByteArray&, const VarnodOptions::Services&, ServiceControl::Done);
auto runScript(ServiceScript script, const VarnodOptions::Services& services)
{
    return [script, services](const RouteCall& call, const DataHandler::WriteDone& done) {
        script(call.request.body, services, [done](bool ok) { done(ok, QByteArray()); });
    };
}

// The route with its action run on the heavy-work queue for bodies larger
// than inlineLimit (for every body when negative). The job gets copies of the
// request and the responder (the originals end with the worker's call) and
// what the call knew: the role found at admission and the secrecy.
Route onHeavyWork(Route route, WorkQueue* heavy, int inlineLimit)
{
    route.action = [action = std::move(route.action), heavy, inlineLimit](const RouteCall& call) {
        if (inlineLimit >= 0 && call.request.body.size() <= inlineLimit) {
            action(call);
            return;
        }
        heavy->post([action, request = call.request, responder = call.responder, known = call.match()] {
            action(RouteCall(request, responder, known));
        });
    };
    return route;
}

// The topics of the reading streams: those the rows mark, by place, then the
// robot connection, which has no read of its own.
std::vector<ReadingStreams::Topic> topicsOf(const std::vector<Route>& rows)
{
    std::vector<const RouteTopic*> marked;
    for (const Route& row : rows) {
        if (row.topic) {
            marked.push_back(&*row.topic);
        }
    }
    std::stable_sort(marked.begin(), marked.end(),
                     [](const RouteTopic* a, const RouteTopic* b) { return a->place < b->place; });
    std::vector<ReadingStreams::Topic> topics;
    for (const RouteTopic* topic : marked) {
        topics.push_back({topic->name, topic->read, topic->text, topic->compactRead});
    }
    topics.push_back({QStringLiteral("connection"), connectionData});
    return topics;
}

} // namespace

DataHandler::DataHandler(const VarnodOptions& options, StreamLimit& limit)
    : options(options)
    , scriptRunner(new ScriptRunner(options.tessel))
    , heavyWork(std::make_unique<WorkQueue>())
    , rows(table())
    , readingStreams(std::make_unique<ReadingStreams>(limit, topicsOf(rows), ReadingStreams::Ticks::Owner))
{
}

void DataHandler::tickReadingStreams()
{
    readingStreams->tick();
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

std::vector<Route> DataHandler::table()
{
    using route::get;
    using route::write;
    ScriptRunner* runner = scriptRunner;
    WorkQueue* heavy = heavyWork.get();
    const QString configPath = options.general.configPath;
    const QString reloadConfig = options.general.reloadConfig;
    const VarnodOptions::Services services = options.services;
    const VarnodOptions::NetworkSetup network = options.networkSetup;
    const ProgramStore programStore(options.tessel.programPath,
                                    [runner](const QString& path) { return runner->isRunning(path); });

    std::vector<Route> rows = {
        // Reads, in this order.
        // The tree of every file takes much CPU: it is built on the heavy-work queue.
        get("/data/config").least(Admin).secretReply().answer([heavy, configPath](const RouteCall&, ReadDone done) {
            heavy->post([configPath, done] { done(createConfigData(configPath)); });
        }),
        get("/data/program").answer([programStore] { return programStore.programList(); }),
        get("/data/globalvars").answer([runner] { return runner->globalVarsJson(); }),
        get("/data/tesselout").answer([runner] { return runner->outputJson(); }),
        get("/data/ethinfo").answer(
            [network](const RouteCall&, ReadDone done) { connectionInfo("eth0", network.nmcli, done); }),
        get("/data/wlaninfo").answer(
            [network](const RouteCall&, ReadDone done) { connectionInfo("wlan", network.nmcli, done); }),
        get("/data/ethconfig").answer([network] { return ethConfig(network.eth0File); }),
        get("/data/ethconfigresult").answer([] { return configResult(EthConfigure::instance()); }),
        // The psk value is shown to an admin only.
        get("/data/wlanconfig").least(Operator).secretReply().answer(
            [network](const RouteCall& call) { return wlanConfig(call.role(), network); }),
        get("/data/wlanconfigresult").answer([] { return configResult(WlanConfigure::instance()); }),
        get("/data/wlanhwfound").answer([network] { return wlanHardwareFound(network.wlan0Available); }),
        get("/data/networkconfirm").answer([network] { return networkConfirmState(network.rollbackTimeoutSeconds); }),
        // The readings, each also a topic of the reading stream; a tick
        // publishes the topics by place: the motion first, the texts last.
        get("/data/toolcharger").text().topic("toolcharger", 10).answer(toolChargerData),
        get("/data/powermanagement").topic("powermanagement", 5).answer(powerManagementData),
        get("/data/charger0").topic("charger0", 6).answer([] { return chargerData(0); }),
        get("/data/charger1").topic("charger1", 7).answer([] { return chargerData(1); }),
        get("/data/controllerinfo").text().topic("controllerinfo", 9).answer(controllerInfoData),
        get("/data/services").answer([services](const RouteCall&, ReadDone done) {
            ServiceList::createServiceListData(services, done);
        }),
        // The service name is the rest of the path, still encoded.
        get(serviceStatusPrefix).prefix().answer([services](const RouteCall& call, ReadDone done) {
            ServiceControl::createServiceStatusData(call.request.path.mid(serviceStatusPrefix.size()),
                                                    services.systemctl, done);
        }),
        get("/data/analoginputarray").topic("analoginputarray", 3).answer(analogInputData),
        get("/data/digitalinputarray").topic("digitalinputarray", 4).answer(digitalInputData),
        get("/data/distancesensorarray").topic("distancesensorarray", 2).answer(distanceSensorData),
        get("/data/scan0").topic("scan0", 8, scanEventData).answer(scanData),
        get("/data/bumper").topic("bumper", 1).answer(bumperData),
        get("/data/odometry").topic("odometry", 0).answer(odometryData),
        get("/data/userrole").answer([](const RouteCall& call) {
            AccessManager* accessManager = AccessManager::instance();
            return accessManager ? accessManager->userRoleData(call.request.query) : QByteArray();
        }),
        // The readings as server-sent events. After stopStreams() the streams
        // refuse new viewers with 503.
        get("/data/stream").answer([this](const RouteCall& call) {
            return readingStreams->open(call.request.query, call.role() == AccessManager::Guest);
        }),
        // Any other path that begins with /data.
        get("/data").prefix().answerUnknown(),

        // Writes, in this order.
        write("/data/login").secretBody().answer([](const RouteCall& call, WriteDone done) {
            AccessManager* accessManager = AccessManager::instance();
            if (!accessManager) {
                done(false, QByteArray());
                return;
            }
            accessManager->setData(call.request.body, call.request.query, call.request.peerAddress,
                                   [done](const QByteArray& reply) { done(true, reply); });
        }),
        write("/data/config").least(Admin).answer([heavy, configPath](const RouteCall& call, WriteDone done) {
            heavy->post([body = call.request.body, configPath, done] {
                QByteArray reply;
                const bool ok = writeConfigData(body, reply, configPath);
                done(ok, reply);
            });
        }),
        write("/data/restartdaemons").least(Admin).answer(
            [reloadConfig](const QByteArray& body) { return restartDaemons(body, reloadConfig); }),
        write("/data/renameprogram").least(Operator).answer(
            [programStore](const QByteArray& body) { return programStore.rename(body); }),
        write("/data/startStopProgram").least(Operator).answer(
            [runner](const QByteArray& body) { return runner->startStopProgram(body); }),
        write("/data/remove").least(Operator).answer(
            [programStore](const QByteArray& body) { return programStore.remove(body); }),
        write("/data/ethconfig").least(Admin).answer(
            [network](const QByteArray& body) { return setEthConfig(body, network.eth0File); }),
        write("/data/wlanconfig").least(Admin).secretBody().answer(
            [network](const QByteArray& body) { return setWlanConfig(body, network); }),
        // Keeps the network changes waiting for it; the body is not looked at.
        write("/data/networkconfirm").least(Admin).answer([](const QByteArray&) { return confirmNetworkChange(); }),
        write("/data/omnidrive").least(Operator).answer(omniDriveData),
        write("/data/digitaloutputarray").least(Operator).answer(digitalOutputData),
        write("/data/relayarray").least(Operator).answer(relayData),
        write("/data/startService").least(Operator).answer(runScript(&ServiceControl::startService, services)),
        write("/data/stopService").least(Operator).answer(runScript(&ServiceControl::stopService, services)),
        write("/data/activateService").least(Admin).answer(runScript(&ServiceControl::activateService, services)),
        write("/data/deactivateService").least(Admin).answer(runScript(&ServiceControl::deactivateService, services)),
        write("/data/uploadProgram").least(Operator).answer(
            [programStore](const QByteArray& body, QByteArray& reply) { return programStore.upload(body, reply); }),
        // Any other write.
        write(QString()).prefix().answerUnknown(),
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

RouteBuilder::RouteBuilder(RouteMethod method, const QString& path)
{
    base.method = method;
    base.path = path;
}

RouteBuilder& RouteBuilder::prefix()
{
    base.prefix = true;
    return *this;
}

RouteBuilder& RouteBuilder::least(AccessManager::Role role)
{
    base.minRole = role;
    return *this;
}

RouteBuilder& RouteBuilder::secretBody()
{
    base.secretBody = true;
    return *this;
}

RouteBuilder& RouteBuilder::secretReply()
{
    base.secretReply = true;
    return *this;
}

RouteBuilder& RouteBuilder::fallback()
{
    base.fallback = true;
    return *this;
}

RouteBuilder& RouteBuilder::text()
{
    answersText = true;
    return *this;
}

RouteBuilder& RouteBuilder::topic(const QString& name, int place)
{
    topicName = name;
    topicPlace = place;
    return *this;
}

RouteBuilder& RouteBuilder::topic(const QString& name, int place, std::function<QByteArray()> compactRead)
{
    topicCompactRead = std::move(compactRead);
    return topic(name, place);
}

void RouteBuilder::refuse(const char* why) const
{
    throw std::logic_error("route " + base.path.toStdString() + ": " + why);
}

Route RouteBuilder::row(std::optional<RouteMethod> formMethod) const
{
    if (formMethod && *formMethod != base.method) {
        refuse("the action's form is for another method");
    }
    if (!formMethod && (answersText || topicName)) {
        refuse("only a JSON read answers a text or a topic");
    }
    return base;
}

Route RouteBuilder::jsonRead(std::function<QByteArray(Call)> serve, std::function<QByteArray()> bare) const
{
    Route route = row(RouteMethod::Read);
    if (topicName) {
        if (!bare) {
            refuse("a topic's read needs no request");
        }
        route.topic = RouteTopic{*topicName, topicPlace, answersText, std::move(bare), topicCompactRead};
    }
    // Answered directly, without the detour through a completion.
    route.action = [serve = std::move(serve), text = answersText](Call call) {
        logRead(call);
        const QByteArray body = serve(call);
        replyToRead(call.responder, call.secretReply, text ? asJsonValue(body) : body);
    };
    return route;
}

Route RouteBuilder::jsonReadLater(std::function<void(Call, DataHandler::ReadDone)> serve) const
{
    if (answersText || topicName) {
        refuse("a text or a topic is read at once");
    }
    Route route = row(RouteMethod::Read);
    route.action = [serve = std::move(serve)](Call call) {
        logRead(call);
        serve(call, [responder = call.responder, secretReply = call.secretReply](const QByteArray& body) {
            replyToRead(responder, secretReply, body);
        });
    };
    return route;
}

Route RouteBuilder::jsonWrite(std::function<bool(const QByteArray&, QByteArray&)> serve) const
{
    Route route = row(RouteMethod::Write);
    route.action = [serve = std::move(serve)](Call call) {
        if (!admitWrite(call)) {
            return;
        }
        QByteArray reply;
        const bool ok = serve(call.request.body, reply);
        replyToWrite(call.responder, ok, reply);
    };
    return route;
}

Route RouteBuilder::jsonWriteLater(std::function<void(Call, DataHandler::WriteDone)> serve) const
{
    Route route = row(RouteMethod::Write);
    route.action = [serve = std::move(serve)](Call call) {
        if (!admitWrite(call)) {
            return;
        }
        serve(call, [responder = call.responder](bool ok, const QByteArray& reply) {
            replyToWrite(responder, ok, reply);
        });
    };
    return route;
}

Route RouteBuilder::own(Route::Action action) const
{
    Route route = row(std::nullopt);
    route.action = std::move(action);
    return route;
}

Route RouteBuilder::answerUnknown() const
{
    Route route = row(std::nullopt);
    route.fallback = true;
    switch (base.method) {
    case RouteMethod::Read:
        route.action = [](Call call) {
            logRead(call);
            logMessage(QString("invalid -- %1").arg(logSafe(call.request.path)), 0);
            replyToRead(call.responder, call.secretReply, QByteArray());
        };
        break;
    case RouteMethod::Write:
        // Whatever its body says, the write fails: the body is not read.
        route.readsBody = false;
        route.action = [](Call call) {
            logWrite(call);
            logMessage(QString("Error: DataHandler::setData with path %1").arg(logSafe(call.request.path)), 0);
            call.responder.send(HttpReply::json(400, QByteArray()));
        };
        break;
    case RouteMethod::Delete:
        refuse("DELETE is no request of the interface");
    }
    return route;
}
