#pragma once
// The HTTP edge: the only part of varnod that sees sockets and the HTTP wire
// format. It owns the listener and its worker pool, bounds what a client may
// make it hold (head, body, connections per address, time without
// progress), turns each request into an HttpRequest, enforces the admission
// during shut-down, and sends the HttpReply a route gives back.

#include "httpmessage.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// The listener's options, fixed when it is made.
struct ServerOptions
{
    QString address;          // listener URI, e.g. "http://127.0.0.1:8080"
    qint64 maxBodySize = 64 * 1024 * 1024;
    // PEM files; with both set the listener speaks TLS (1.2 or later) on its
    // address instead of plain HTTP.
    QString certificateFile;
    QString privateKeyFile;
    // A connection is closed when, for this long, a request's head is not
    // complete, its body brings no new bytes, a reply takes none, or it sits
    // idle between requests; 0: never.
    int requestTimeoutMs = 60000;
    // Request line plus headers; a longer head is answered 431.
    qint64 maxHeadSize = 16 * 1024;
    // Open connections of one client address (an IPv6 /64); 0: no cap.
    int maxConnectionsPerAddress = 32;
    // After a refusal that closes the connection, up to this many bytes the
    // client still sends are read and dropped, for at most lingerMs between
    // two reads, so that it sees the reply instead of a reset.
    qint64 drainLimit = 1024 * 1024;
    int lingerMs = 2000;
    // Web sites whose pages may read the replies (CORS, see CorsPolicy).
    QStringList allowedOrigins;

    bool usesTls() const { return !certificateFile.isEmpty() || !privateKeyFile.isEmpty(); }
};

struct Route; // a row of the handler's route table: the edge only carries it

// What the handler found for a request from its head, carried by the edge to
// serve() untouched: the route that serves it (null: none), the caller's
// role when finding the route asked for it (-1: not asked), and whether a
// route of the path marks the body or the reply secret.
struct RouteMatch
{
    const Route* route = nullptr;
    int role = -1;
    bool secretBody = false;
    bool secretReply = false;
};

// The handler's verdict on a request's head: a reply to send at once (a
// write's body is then never read), or the match to serve the request with.
struct Admission
{
    std::optional<HttpReply> reply;
    RouteMatch match;
};

// Where the adapter hands requests. Both calls run on a worker thread.
class RequestHandler
{
public:
    virtual ~RequestHandler();

    // Every request's head, once: a write's before its body is read, any
    // other request's right before it is served.
    virtual Admission admit(const HttpRequest& head) = 0;

    // Serves a whole request with the match its admission gave. The reply
    // goes through the responder, now or later. An exception is answered as
    // the method's failure (400 for a write, 500 "INTERNAL ERROR "
    // otherwise), as is one from admit().
    virtual void serve(const HttpRequest& request, const Responder& responder, const RouteMatch& match) = 0;
};

// Counts the requests inside varnod's code and refuses new ones once closed.
class AdmissionGate
{
public:
    class Pass
    {
    public:
        explicit Pass(AdmissionGate& gate);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;

    private:
        AdmissionGate* gate;
    };

    // A pass while open; nothing once close() has begun.
    std::optional<Pass> enter();
    // Refuses new requests and waits until every pass is gone.
    void close();

private:
    std::atomic<bool> closed{false};
    std::atomic<int> inside{0};
};

class HttpServer
{
public:
    HttpServer(const ServerOptions& options, RequestHandler& handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens the listener and waits for it. On failure returns false and puts
    // the library's message (or "Unkown error") into *message.
    bool open(QString* message);

    // The address as the listener understood it.
    QString address() const;

    // From now on every request is answered 503 at once; returns when no
    // request is inside varnod's code any more. Connections stay open until
    // the process ends.
    void close();

    // Runs the task on a worker of the pool as soon as one is free (the
    // watchdog's probe that the pool still works).
    void post(std::function<void()> task);

    // Sizes the worker pool of listeners opened from now on.
    static void setThreadCount(int threads);

    // True when the address text parses as a listener URI; the normalised
    // form goes to *normalised, with the scheme "https" when useTls.
    static bool parseAddress(const QString& address, bool useTls, QString* normalised, QString* message);

    // True when the options' certificate and private key can be read and
    // belong together (or no TLS is asked for); else the reason in *message.
    static bool checkTls(const ServerOptions& options, QString* message);

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};
