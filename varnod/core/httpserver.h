#pragma once
// The HTTP library's adapter: the only part of varnod that sees the library.
// It owns the listener and its worker pool, turns each library request into
// an HttpRequest, enforces the body limit and the admission during shut-down,
// and sends the HttpReply a route gives back.

#include "httpmessage.h"

#include <QString>

#include <atomic>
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
    // A connection on which the daemon sends nothing for this long (a client
    // that does not complete its request, or sits idle) is closed; 0: never.
    int requestTimeoutMs = 60000;

    bool usesTls() const { return !certificateFile.isEmpty() || !privateKeyFile.isEmpty(); }
};

// Where the adapter hands requests. Both calls run on a worker thread.
class RequestHandler
{
public:
    virtual ~RequestHandler();

    // A write's head, before its body is read: a reply to refuse it at once
    // (its body is then never read), or nothing to read the body and serve it.
    virtual std::optional<HttpReply> admit(const HttpRequest& head);

    // Serves a whole request. The reply goes through the responder, now or
    // later. An exception is answered as the method's failure (400 for a
    // write, 500 "INTERNAL ERROR " otherwise).
    virtual void serve(const HttpRequest& request, const Responder& responder) = 0;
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
    bool isClosed() const { return closed.load(); }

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
    // request is inside varnod's code any more.
    //
    // The library's own close is not used: it closes the connections from the
    // calling thread while their handlers may still run on the worker threads,
    // which now and then crashes the process. The listening socket is closed
    // when the process ends.
    void close();

    // Sizes the library's worker pool. Must run before the first listener
    // exists; later calls change nothing.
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
