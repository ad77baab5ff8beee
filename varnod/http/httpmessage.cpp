/*
 * Builds reply values and guards the single delivery of each one. The factory functions only fill
 * in an HttpReply; nothing is sent until a Responder passes it to its sink. Copies of a Responder
 * share one Channel, whose atomic flag decides which caller reaches the sink, and the Channel's
 * destructor tests the same flag.
 */
#include "httpmessage.h"

#include <QFileInfo>

#include <atomic>
#include <cstring>

RequestDetails::~RequestDetails() = default;

StreamSink::~StreamSink() = default;

bool StreamSink::writePieces(const std::vector<QByteArray>& pieces)
{
    QByteArray bytes;
    for (const QByteArray& piece : pieces) {
        bytes += piece;
    }
    return write(bytes);
}

QString HttpRequest::header(const QString& name) const
{
    // A request without details reads like one that lacks the header.
    return details ? details->header(name) : QString();
}

QString HttpRequest::text() const
{
    return details ? details->text() : QString();
}

namespace {

// The bytes up to the first zero byte.
QByteArray upToZero(const QByteArray& bytes)
{
    // With no zero byte, strnlen stops at size() and the text stays whole; the five bytes a, b, 0,
    // c, d give 2, so "ab" is kept.
    return bytes.left(int(::strnlen(bytes.constData(), size_t(bytes.size()))));
}

} // namespace

HttpReply HttpReply::text(int status, const QByteArray& body, const QString& contentType)
{
    HttpReply reply;
    reply.status = status;
    reply.kind = Body::Text;
    // Cut before the emptiness test, so a body that starts with a zero byte counts as empty too.
    reply.body = upToZero(body);
    // An empty body is no text of any type.
    if (!reply.body.isEmpty()) {
        reply.contentType = contentType + QStringLiteral("; charset=utf-8");
    }
    return reply;
}

HttpReply HttpReply::json(int status, const QByteArray& body)
{
    // Made once: every /data reply shares it.
    static const QString jsonType = QStringLiteral("application/json; charset=utf-8");
    HttpReply reply;
    reply.status = status;
    reply.kind = Body::Text;
    reply.body = upToZero(body);
    // An empty body is no JSON.
    if (!reply.body.isEmpty()) {
        reply.contentType = jsonType;
    }
    return reply;
}

HttpReply HttpReply::bytes(int status, const QByteArray& body, const QString& contentType)
{
    HttpReply reply;
    reply.status = status;
    reply.contentType = body.isEmpty() ? QString() : contentType;
    reply.kind = Body::Bytes;
    reply.body = body;
    return reply;
}

HttpReply HttpReply::file(const QString& path, const QString& contentType)
{
    // Tested when the reply is made, not when it is sent: the file can vanish in between, so the
    // sender must still handle a failed open.
    if (!QFileInfo(path).isFile()) {
        return internalError();
    }
    HttpReply reply;
    reply.contentType = contentType;
    reply.kind = Body::File;
    reply.filePath = path;
    return reply;
}

HttpReply HttpReply::stream(const QString& contentType, StreamOpened opened)
{
    HttpReply reply;
    reply.contentType = contentType;
    reply.kind = Body::Stream;
    reply.streamOpened = std::move(opened);
    return reply;
}

HttpReply HttpReply::internalError()
{
    return text(500, QByteArrayLiteral("INTERNAL ERROR "), QStringLiteral("text/plain"));
}

HttpReply HttpReply::empty(int status)
{
    HttpReply reply;
    reply.status = status;
    return reply;
}

struct Responder::Channel
{
    explicit Channel(Sink sink)
        : sink(std::move(sink))
    {
    }
    ~Channel()
    {
        // Runs once the last Responder copy is gone. An exception leaving a destructor would end
        // the process, hence the catch.
        if (!sent.exchange(true)) {
            try {
                sink(HttpReply::internalError());
            } catch (...) {
            }
        }
    }
    Sink sink;
    std::atomic<bool> sent{false};
};

Responder::Responder(Sink sink)
    : channel(std::make_shared<Channel>(std::move(sink)))
{
}

void Responder::send(HttpReply reply) const
{
    // Test and set are one atomic step: of two threads sending at once, one reads false and goes
    // on, the other reads true and drops its reply. The flag is set before the sink runs, so a
    // sink that throws still uses up the one reply.
    if (channel->sent.exchange(true)) {
        return;
    }
    try {
        channel->sink(std::move(reply));
    } catch (...) {
    }
}

bool Responder::sent() const
{
    // True once a send() has claimed the channel, which can be before the sink has finished.
    return channel->sent.load();
}
