#include "handler.h"

#include "log.h"
#include "logredaction.h"
#include "logtext.h"
#include "programname.h"
#include "robotdata.h"
#include "staticfiles.h"

#include <cstdio>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;
using zor::kestro::daemons::logVerbosity;

namespace {

std::unique_ptr<handler> currentHandler;

// The handler after deleteHttpHandler(): kept until the process ends (and
// reachable, so leak checkers do not count it).
handler* retiredHandler = nullptr;

const QString downloadPrefix = QStringLiteral("/download/program/");

void printText(const QString& text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// A page of the front end may be shown in a frame by the robot's own pages
// only: another site could otherwise lay its own page over the robot's
// buttons and have them clicked (clickjacking).
HttpReply framedBySelfOnly(HttpReply reply)
{
    reply.headers.append({QByteArrayLiteral("Content-Security-Policy"), QByteArrayLiteral("frame-ancestors 'self'")});
    reply.headers.append({QByteArrayLiteral("X-Frame-Options"), QByteArrayLiteral("SAMEORIGIN")});
    return reply;
}

// Over HTTPS, every reply tells the browser to use nothing but HTTPS for
// this host for a year, so that no one on the network can turn a later visit
// into plain HTTP.
void requireHttps(HttpReply& reply)
{
    reply.headers.append({QByteArrayLiteral("Strict-Transport-Security"), QByteArrayLiteral("max-age=31536000")});
}

// The answer to a caller whose role no route of the path accepts.
HttpReply forbidden()
{
    return HttpReply::text(403, QByteArrayLiteral("Forbidden"), QStringLiteral("text/plain"));
}

} // namespace

ServerOptions serverOptionsOf(const VarnodOptions& options)
{
    ServerOptions server;
    server.address = options.network.listenAddress;
    server.maxBodySize = options.network.maxBodySize;
    server.certificateFile = options.network.certificate;
    server.privateKeyFile = options.network.privateKey;
    server.requestTimeoutMs = options.network.requestTimeoutSeconds * 1000;
    server.maxHeadSize = options.network.maxHeadSize;
    server.maxConnectionsPerAddress = options.network.maxConnectionsPerAddress;
    server.allowedOrigins = options.network.allowOrigins;
    return server;
}

handler::handler(const VarnodOptions& options, CameraAccess camera)
    : maxLoginBodySize(options.login.maxBodySize)
    , streamLimit(options.network.maxStreams)
    , requestMetrics(std::make_shared<RequestMetrics>())
    , metricsToken(options.metrics.token)
    , dataHandler_(std::make_unique<DataHandler>(options, streamLimit))
    , camera(std::move(camera))
    , cameraStreams(std::make_unique<CameraStreams>(streamLimit, this->camera.frames))
    , table(dataHandler_->routes())
    , server(serverOptionsOf(options), *this)
    , tls(serverOptionsOf(options).usesTls())
{
    table.append(ownRoutes(options));
    table.setMetrics(requestMetrics);
    table.setHostCheck(std::make_shared<HostCheck>(HostCheck::machineNames(), options.network.allowedHosts));
    table.setOriginCheck(std::make_shared<OriginCheck>(tls ? QStringLiteral("https") : QStringLiteral("http"),
                                                       options.network.allowOrigins));
}

handler::~handler() = default;

std::vector<Route> handler::ownRoutes(const VarnodOptions& options) const
{
    const QString programs = options.tessel.programPath;
    const QString resources = options.general.resourcePath;
    const ImageFetch fetch = camera.fetch;
    CameraStreams* streams = cameraStreams.get();
    const DataHandler* data = dataHandler_.get();
    MetricsSources sources;
    sources.cameraStreams = [streams] { return streams->viewerCount(); };
    sources.readingStreams = [data] { return data->readingStreamCount(); };
    sources.robotConnected = &robotConnected;
    sources.loginFailures = [] {
        const AccessManager* access = AccessManager::instance();
        return access ? access->loginFailures() : quint64(0);
    };
    const auto metrics = std::make_shared<const MetricsPage>(requestMetrics, std::move(sources));
    const BearerToken* token = &metricsToken;
    WorkQueue* heavy = dataHandler_->heavyWorkQueue();
    return {
        // The daemon's figures, for admins and, from a caller whose role is
        // lower, for scrapers with the token; else 403.
        route::get("/metrics").least(AccessManager::Admin).answer([metrics](const RouteCall&) {
            return metrics->reply();
        }),
        route::get("/metrics").fallback().answer([token, metrics](const RouteCall& call) {
            return token->admits(call.request.header(QStringLiteral("Authorization"))) ? metrics->reply()
                                                                                         : forbidden();
        }),
        route::get(downloadPrefix).prefix().answer([programs](const RouteCall& call) {
            return programDownloadReply(programs, call.request.path.mid(downloadPrefix.size()), call.request,
                                        [](const QString& name) { return isSafeProgramName(name); });
        }),
        // The live camera: for operators and admins; a guest is told so.
        route::get("/cam0/stream").least(AccessManager::Operator).answer([streams](const RouteCall& call) {
            return streams->open(call.role() == AccessManager::Guest);
        }),
        route::get("/cam0/stream").fallback().answer([](const RouteCall&) { return forbidden(); }),
        // Without the role, /cam0 is a static path like any other.
        // The image is copied out of the library on the heavy-work queue.
        route::get("/cam0").prefix().least(AccessManager::Operator).answer([fetch, heavy](const RouteCall& call) {
            if (!fetch) {
                call.responder.send(HttpReply::internalError());
                return;
            }
            heavy->post([fetch, responder = call.responder] {
                const ImageReply image = fetch();
                responder.send(HttpReply::bytes(image.status, image.body, image.contentType));
            });
        }),
        // Files are read (and compressed) on the heavy-work queue: a slow disk
        // or a large file never holds an HTTP worker.
        route::get(QString()).prefix().answer([resources, heavy](const RouteCall& call) {
            heavy->post([resources, request = call.request, responder = call.responder] {
                try {
                    responder.send(framedBySelfOnly(staticFileReply(resources, request)));
                } catch (...) {
                    responder.send(HttpReply::internalError());
                }
            });
        }),
        // DELETE deletes nothing: it echoes the request, also to standard
        // output (the journal), without session keys or credentials.
        route::remove(QString()).prefix().answer([](const RouteCall& call) {
            // Lines end in CRLF in the reply, as sent, and in LF alone on
            // the console, where a CR would be one more control character.
            const QStringList lines = redactedRequestLines(call.request.text());
            printText(lines.join('\n') + "\n");
            return HttpReply::text(200, lines.join(QStringLiteral("\r\n")).toUtf8(), QStringLiteral("text/plain"));
        }),
    };
}

bool handler::open(QString* message)
{
    return server.open(message);
}

QString handler::address() const
{
    return server.address();
}

void handler::postToWorkers(std::function<void()> task)
{
    server.post(std::move(task));
}

void handler::close()
{
    server.close();
    cameraStreams->stop();
    if (dataHandler_) {
        dataHandler_->stopStreams();
        // Jobs of requests already served may still touch the robot objects.
        dataHandler_->heavyWorkQueue()->waitIdle();
    }
}

void handler::deleteDataHandler()
{
    dataHandler_.reset();
}

void handler::tickReadingStreams()
{
    if (dataHandler_) {
        dataHandler_->tickReadingStreams();
    }
}

namespace {

void logQuery(const QueryMap& query)
{
    if (logVerbosity() >= 2) {
        for (auto it = query.begin(); it != query.end(); ++it) {
            // A session key is as good as a password: only its tag is logged.
            const QString value = it.key() == QLatin1String("sid") ? sidHash(it.value()) : logSafe(it.value());
            logMessage(QString("%1 : %2").arg(logSafe(it.key()), value), 2);
        }
    }
}

// The lines of a request without a body: its text form at level 3 and its
// path at level 2 (GET only), its query at level 2.
void logRequest(const HttpRequest& request)
{
    if (request.method == HttpMethod::Get) {
        const int verbosity = logVerbosity();
        if (verbosity >= 3) {
            // The request's text form, line by line, each line made safe,
            // without session keys or credentials.
            logMessage(redactedRequestLines(request.text()).join('\n'), 3);
        }
        if (verbosity >= 2) {
            logMessage(logSafe(request.path), 2);
        }
    }
    logQuery(request.query);
}

} // namespace

Admission handler::admit(const HttpRequest& head)
{
    if (head.isWrite()) {
        // A write's query is logged when its head arrives, before the body.
        logQuery(head.query);
        if (head.path == QLatin1String("/data/login") && head.declaredBodySize > maxLoginBodySize) {
            logMessage(QString("Request body too large -- %1").arg(logSafe(head.path)), 0);
            Admission tooLarge;
            tooLarge.reply = HttpReply::empty(413);
            if (tls) {
                requireHttps(*tooLarge.reply);
            }
            return tooLarge;
        }
    } else {
        // Any other request is served right after its admission: it is
        // logged now, before the table may refuse it.
        logRequest(head);
    }
    Admission admission = table.admit(head);
    if (admission.reply && tls) {
        requireHttps(*admission.reply);
    }
    return admission;
}

void handler::serve(const HttpRequest& request, const Responder& responder, const RouteMatch& match)
{
    if (tls) {
        const Responder secured([responder](HttpReply&& reply) {
            requireHttps(reply);
            responder.send(std::move(reply));
        });
        table.dispatch(request, secured, match);
        return;
    }
    table.dispatch(request, responder, match);
}

void setHttpThreadCount(int threads)
{
    HttpServer::setThreadCount(threads);
}

bool openHttpListener(const VarnodOptions& options, CameraAccess camera)
{
    QString message;
    QString address;
    currentHandler.reset();
    if (HttpServer::parseAddress(options.network.listenAddress, serverOptionsOf(options).usesTls(), &address,
                                 &message)) {
        VarnodOptions normalised = options;
        normalised.network.listenAddress = address;
        currentHandler = std::make_unique<handler>(normalised, std::move(camera));
        if (currentHandler->open(&message)) {
            printText("Listening for requests at: " + address + "\n");
            return true;
        }
    }
    printText(message + "\n");
    currentHandler.reset();
    return false;
}

void closeHttpListener()
{
    if (currentHandler) {
        currentHandler->close();
    }
}

void deleteHttpHandler()
{
    if (!currentHandler) {
        return;
    }
    currentHandler->close();
    currentHandler->deleteDataHandler();
    retiredHandler = currentHandler.release();
}

handler* httpHandler()
{
    return currentHandler.get();
}
