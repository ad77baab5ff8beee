#pragma once
// varnod's HTTP server. The REST library's types stay in handler.cpp; callers
// see Qt types only.

#include "querymap.h"
#include "programname.h" // isSafeProgramName: the name rule of downloads

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace web {
namespace http {
class http_request;
namespace experimental {
namespace listener {
class http_listener;
}
} // namespace experimental
} // namespace http
} // namespace web

class DataHandler;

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

// Routes every request by method and path: GET /data... and PUT/POST to the
// DataHandler, GET /download/program/<name> from the program folder, GET /cam0
// to the image fetch, every other GET to a file of the resource directory;
// DELETE echoes the request.
class handler
{
public:
    handler(const QString& address, ImageFetch imageFetch);
    virtual ~handler();
    handler(const handler&) = delete;
    handler& operator=(const handler&) = delete;

    // Opens the listener and waits for it; a failure throws the library's
    // exception (openHttpListener() below catches it).
    void open();

    // Stops serving and waits until no request is inside varnod's code any
    // more. From then on every request is answered 503 at once, without
    // reaching the DataHandler, the image fetch or any other object.
    //
    // The library's own close is not used: it closes the connections from the
    // calling thread while their handlers may still run on the worker threads,
    // which now and then crashes the process. The listening socket is closed
    // when the process ends.
    void close();

    // Deletes the DataHandler (and with it the program runner). Only after
    // close().
    void deleteDataHandler();

    DataHandler& dataHandler() { return *dataHandler_; }

private:
    void onGet(web::http::http_request request);
    void serveGet(const web::http::http_request& request);
    void onWrite(web::http::http_request request);
    void onDelete(web::http::http_request request);

    // Admission of a request into varnod's code; false once closing.
    bool enter();
    void leave();

    std::unique_ptr<web::http::experimental::listener::http_listener> listener;
    std::unique_ptr<DataHandler> dataHandler_;
    ImageFetch imageFetch;
    // Bodies above this many bytes are refused (Network/maxbodysize).
    const qint64 maxBodySize;
    std::atomic<bool> closing{false};
    std::atomic<int> inFlight{0};
};

// Sizes the REST library's worker pool. Must run before the first listener
// exists; later calls change nothing.
void setHttpThreadCount(int threads);

// Creates the process-wide handler for the address text (replacing an earlier
// one) and opens it. Prints "Listening for requests at: <address>" on
// success; otherwise the library's message (or "Unkown error"), deletes the
// handler and returns false.
bool openHttpListener(const QString& address, ImageFetch imageFetch = ImageFetch());

// Stops the process-wide handler, if one exists, and waits until no request
// is being served (handler::close()).
void closeHttpListener();

// Deletes the process-wide handler's DataHandler. The handler object and its
// listener stay until the process ends, so that late connections still find
// a handler that refuses them.
void deleteHttpHandler();

// The process-wide handler, or null.
handler* httpHandler();

// True when no segment of the (still encoded) request path is "..".
bool hasNoParentSegment(const QString& path);

// The content type of a static file, chosen by the text after the last ".".
QString staticContentType(const QString& path);
