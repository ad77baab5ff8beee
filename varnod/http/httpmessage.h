#pragma once
// Plain values of one HTTP exchange, free of the HTTP library's types: what
// the routes see of a request, the reply they give, and the one-shot channel
// that carries the reply back (now, or later from another thread).

#include "querymap.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

enum class HttpMethod { Get, Put, Post, Delete, Other };

// What the listener knows about a request beyond its plain fields; asked only
// when needed (the text form is costly).
class RequestDetails
{
public:
    virtual ~RequestDetails();
    // The value of the named header, empty when absent.
    virtual QString header(const QString& name) const = 0;
    // The request line and the headers as the client sent them, each line
    // ended by CR LF, then an empty line.
    virtual QString text() const = 0;
};

struct HttpRequest
{
    HttpMethod method = HttpMethod::Get;
    QString path;        // encoded, as it stands in the request URI
    QueryMap query;      // split, not percent-decoded
    QByteArray body;     // writes only
    qint64 declaredBodySize = 0; // a write's Content-Length, known from its head
    QString peerAddress; // the client's IP address
    std::shared_ptr<const RequestDetails> details;

    bool isWrite() const { return method == HttpMethod::Put || method == HttpMethod::Post; }
    QString header(const QString& name) const;
    QString text() const;
};

// The writing end of a reply body that is sent while it is written (in
// chunks, without a length). Writes never block: the writer looks at
// pending() to hold back while the client reads slowly.
class StreamSink
{
public:
    virtual ~StreamSink();
    // Appends bytes to the body; false once the stream has ended (the client
    // went away, or close() was called).
    virtual bool write(const QByteArray& bytes) = 0;
    // Appends the pieces in this order as one write. The default joins them
    // and calls write(); a sink that can send them as they are (sharing
    // their bytes with the writer) does so.
    virtual bool writePieces(const std::vector<QByteArray>& pieces);
    // Bytes written that the connection has not taken yet.
    virtual qint64 pending() const = 0;
    // Ends the body.
    virtual void close() = 0;
    virtual bool hasEnded() const = 0;
};

struct HttpReply
{
    enum class Body { Text, Bytes, File, Stream, None };
    using StreamOpened = std::function<void(const std::shared_ptr<StreamSink>& sink)>;

    int status = 200;
    QString contentType;  // sent as it stands
    QList<QPair<QByteArray, QByteArray>> headers;
    Body kind = Body::None;
    QByteArray body;      // Text and Bytes
    QString filePath;     // File: read or streamed from here when sent
    StreamOpened streamOpened; // Stream: gets the body's sink once the reply has started

    // A UTF-8 text body, taken up to its first zero byte; "; charset=utf-8" is
    // appended to contentType. An empty body goes without a content type, as
    // do empty bytes.
    static HttpReply text(int status, const QByteArray& body, const QString& contentType);
    // The JSON reply of the /data interface; an empty body goes without a
    // content type.
    static HttpReply json(int status, const QByteArray& body);
    // A body of raw bytes (images), sent from this buffer.
    static HttpReply bytes(int status, const QByteArray& body, const QString& contentType);
    // A file; 500 "INTERNAL ERROR " when it is no readable regular file.
    static HttpReply file(const QString& path, const QString& contentType);
    // A body written while it is sent; opened gets its sink.
    static HttpReply stream(const QString& contentType, StreamOpened opened);
    // 500, "text/plain", "INTERNAL ERROR ".
    static HttpReply internalError();
    // A status without a body.
    static HttpReply empty(int status);
};

// Sends the reply of one request, once: the first send() wins and later ones
// are ignored. Copies share the one channel, so a route may hand it to
// another thread and answer from there. A request whose every copy is gone
// unanswered gets 500 "INTERNAL ERROR ", so a client never waits forever.
class Responder
{
public:
    using Sink = std::function<void(HttpReply&&)>;

    explicit Responder(Sink sink);

    void send(HttpReply reply) const;
    bool sent() const;

private:
    struct Channel;
    std::shared_ptr<Channel> channel;
};
