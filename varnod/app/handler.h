#pragma once
// varnod's HTTP request handler: the one route table of every path the
// daemon answers, served through the library adapter (HttpServer).

#include "camerastreams.h"
#include "datahandler.h"
#include "httpserver.h"
#include "metricspage.h"
#include "options.h"
#include "routetable.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// The reply of one camera image request (/cam0).
struct ImageReply
{
    int status = 500;
    QString contentType;   // sent as it stands
    QByteArray body;
};

// Produces the reply to a /cam0 request whose role is operator or admin.
// Called on a listener thread.
using ImageFetch = std::function<ImageReply()>;

// The camera as the robot side offers it to the web side: single images for
// /cam0, and the frames of the live streams (/cam0/stream).
struct CameraAccess
{
    ImageFetch fetch;
    CameraStreams::FrameSource frames;
};

// The listener's options out of varnod's.
ServerOptions serverOptionsOf(const VarnodOptions& options);

// Routes every request: the /data reads and writes (DataHandler), GET
// /download/program/<name> from the program folder, GET /cam0/stream and GET
// /cam0 to the camera for operators and admins, every other GET to a file of
// the resource folder; DELETE echoes the request.
class handler : public RequestHandler
{
public:
    // The listener's address must be a valid URI (see HttpServer::parseAddress).
    handler(const VarnodOptions& options, CameraAccess camera);
    ~handler() override;
    handler(const handler&) = delete;
    handler& operator=(const handler&) = delete;

    // Opens the listener; see HttpServer::open().
    bool open(QString* message);
    QString address() const;

    // Stops serving and waits until no request is inside varnod's code any
    // more; then ends the live streams and waits until the heavy-work queue
    // has run the jobs of requests already served. From then on every request is
    // answered 503 at once.
    void close();

    // Deletes the DataHandler (and with it the program runner). Only after
    // close().
    void deleteDataHandler();

    const RouteTable& routes() const { return table; }

    // See DataHandler::tickReadingStreams(); nothing once the DataHandler is
    // deleted.
    void tickReadingStreams();

    // Runs the task on an HTTP worker as soon as one is free.
    void postToWorkers(std::function<void()> task);

    // Logs the request (a write's query, a read's lines) and finds its route
    // in the table. Requests for other host names, writes from other web
    // sites, writes to unknown paths or with too low a role, and logins with
    // too large a body are answered at once, a write before its body is read.
    Admission admit(const HttpRequest& head) override;
    // Runs the route the admission found.
    void serve(const HttpRequest& request, const Responder& responder, const RouteMatch& match) override;

private:
    std::vector<Route> ownRoutes(const VarnodOptions& options) const;

    const qint64 maxLoginBodySize; // Login/maxbodysize
    StreamLimit streamLimit;
    std::shared_ptr<RequestMetrics> requestMetrics;
    BearerToken metricsToken; // Metrics/token
    std::unique_ptr<DataHandler> dataHandler_;
    CameraAccess camera;
    std::unique_ptr<CameraStreams> cameraStreams;
    RouteTable table;
    HttpServer server;
    const bool tls; // the listener speaks HTTPS: every reply carries Strict-Transport-Security
};

// Sizes the HTTP library's worker pool. Must run before the first listener
// exists; later calls change nothing.
void setHttpThreadCount(int threads);

// Creates the process-wide handler for the address text (replacing an earlier
// one) and opens it. Prints "Listening for requests at: <address>" on
// success; otherwise the library's message (or "Unkown error"), deletes the
// handler and returns false.
bool openHttpListener(const VarnodOptions& options, CameraAccess camera = CameraAccess());

// Stops the process-wide handler, if one exists, and waits until no request
// is being served (handler::close()).
void closeHttpListener();

// Deletes the process-wide handler's DataHandler. The handler object and its
// listener stay until the process ends, so that late connections still find
// a handler that refuses them.
void deleteHttpHandler();

// The process-wide handler, or null.
handler* httpHandler();
