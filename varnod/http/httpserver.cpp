#include "httpserver.h"

#include "addresslimit.h"
#include "corspolicy.h"
#include "log.h"
#include "logtext.h"

#include <QFile>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

// URIs and their query splitting come from cpprestsdk; its U() macro would
// clash with the templates above.
#define _TURN_OFF_PLATFORM_STRING
#include <cpprest/uri.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

RequestHandler::~RequestHandler() = default;

AdmissionGate::Pass::Pass(AdmissionGate& gate)
    : gate(&gate)
{
}

AdmissionGate::Pass::~Pass()
{
    if (gate) {
        gate->inside.fetch_sub(1);
    }
}

AdmissionGate::Pass::Pass(Pass&& other) noexcept
    : gate(other.gate)
{
    other.gate = nullptr;
}

std::optional<AdmissionGate::Pass> AdmissionGate::enter()
{
    inside.fetch_add(1);
    std::optional<Pass> pass;
    pass.emplace(*this);
    if (closed.load()) {
        pass.reset();
    }
    return pass;
}

void AdmissionGate::close()
{
    closed.store(true);
    while (inside.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

namespace {

std::atomic<int> poolSize{2};

// Files up to this size are read at once and sent from memory; larger ones
// are sent from the file a piece at a time.
constexpr qint64 smallFileLimit = 256 * 1024;

// A stream whose viewer has this much unsent is ended: the stream's writer
// holds back long before (it looks at pending()), so only a viewer that
// stopped reading gets here.
constexpr qint64 maxStreamBacklog = 8 * 1024 * 1024;

// The pieces of a body read from the socket at a time.
constexpr size_t readChunk = 16 * 1024;

const QString allowedMethods = QStringLiteral("GET, HEAD, PUT, POST, DELETE, OPTIONS");

HttpMethod methodOf(http::verb verb)
{
    switch (verb) {
    case http::verb::get:
    case http::verb::head: return HttpMethod::Get; // answered without the body

    case http::verb::put: return HttpMethod::Put;
    case http::verb::post: return HttpMethod::Post;
    case http::verb::delete_: return HttpMethod::Delete;
    default: return HttpMethod::Other;
    }
}

QString qtext(beast::string_view view)
{
    return QString::fromUtf8(view.data(), int(view.size()));
}

// The header fields of one request, kept for the routes that ask for them.
class HeadDetails : public RequestDetails
{
public:
    explicit HeadDetails(http::request_header<> head)
        : head(std::move(head))
    {
    }
    QString header(const QString& name) const override
    {
        const QByteArray key = name.toLatin1();
        const auto found = head.find(beast::string_view(key.constData(), size_t(key.size())));
        return found == head.end() ? QString() : qtext(found->value());
    }
    QString text() const override
    {
        QString text = qtext(head.method_string()) + ' ' + qtext(head.target())
                       + QString(" HTTP/%1.%2\r\n").arg(head.version() / 10).arg(head.version() % 10);
        for (const auto& field : head) {
            text += qtext(field.name_string()) + QStringLiteral(": ") + qtext(field.value()) + QStringLiteral("\r\n");
        }
        return text + QStringLiteral("\r\n");
    }

private:
    const http::request_header<> head;
};

// The path of a request target (origin form, or the path of an absolute
// form), still percent-encoded, and its query.
void splitTarget(beast::string_view target, std::string* path, std::string* query)
{
    std::string text(target);
    const size_t fragment = text.find('#');
    if (fragment != std::string::npos) {
        text.erase(fragment);
    }
    if (text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0) {
        const size_t authority = text.find("//") + 2;
        const size_t slash = text.find_first_of("/?", authority);
        text = slash == std::string::npos ? std::string("/") : text.substr(slash);
        if (!text.empty() && text[0] == '?') {
            text.insert(0, "/");
        }
    }
    const size_t mark = text.find('?');
    *path = text.substr(0, mark);
    *query = mark == std::string::npos ? std::string() : text.substr(mark + 1);
}

// What a head's framing says about its body.
struct Framing
{
    bool valid = true;      // false: contradicting or malformed length fields
    bool chunked = false;   // a transfer coding instead of a length
    qint64 length = 0;      // the declared Content-Length
};

Framing framingOf(const http::request_header<>& head)
{
    Framing framing;
    const auto lengths = head.equal_range(http::field::content_length);
    int count = 0;
    for (auto it = lengths.first; it != lengths.second; ++it) {
        ++count;
        const beast::string_view value = it->value();
        if (count > 1 || value.empty() || value.size() > 18) {
            framing.valid = false;
            return framing;
        }
        qint64 length = 0;
        for (const char c : value) {
            if (c < '0' || c > '9') {
                framing.valid = false;
                return framing;
            }
            length = length * 10 + (c - '0');
        }
        framing.length = length;
    }
    framing.chunked = head.count(http::field::transfer_encoding) > 0;
    if (framing.chunked && count > 0) {
        framing.valid = false; // both: the two ends could split the stream differently
    }
    return framing;
}

// True when the head in the buffer has one Content-Length, of more digits
// than 64 bits hold: a length too large for any limit.
bool declaresHugeLength(const beast::flat_buffer& buffer)
{
    const auto bytes = buffer.data();
    const QByteArray head = QByteArray::fromRawData(static_cast<const char*>(bytes.data()), int(bytes.size()));
    const QByteArray lower = head.toLower();
    const int at = lower.indexOf("\r\ncontent-length:");
    if (at < 0 || lower.indexOf("\r\ncontent-length:", at + 1) >= 0) {
        return false;
    }
    const int start = at + 17;
    const int end = head.indexOf("\r\n", start);
    const QByteArray value = head.mid(start, end < 0 ? -1 : end - start).trimmed();
    if (value.size() < 19) {
        return false;
    }
    for (const char c : value) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The reply to a request that failed with an exception inside varnod.
HttpReply failureReply(HttpMethod method)
{
    if (method == HttpMethod::Put || method == HttpMethod::Post) {
        return HttpReply::json(400, QByteArray());
    }
    return HttpReply::internalError();
}

bool asksToClose(const HttpReply& reply)
{
    for (const auto& header : reply.headers) {
        if (header.first.compare("Connection", Qt::CaseInsensitive) == 0
            && header.second.compare("close", Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

HttpReply closing(HttpReply reply)
{
    if (!asksToClose(reply)) {
        reply.headers.append({QByteArrayLiteral("Connection"), QByteArrayLiteral("close")});
    }
    return reply;
}

// What every connection shares: the options, the handler, the shut-down gate
// and the count of connections per address.
struct Shared
{
    Shared(const ServerOptions& options, RequestHandler& handler)
        : options(options)
        , handler(handler)
        , perAddress(options.maxConnectionsPerAddress)
        , cors(options.allowedOrigins)
    {
    }
    const ServerOptions options;
    RequestHandler& handler;
    AdmissionGate gate;
    AddressLimit perAddress;
    const CorsPolicy cors;
};

// The writing end of a streamed reply. write() may run on any thread; the
// bytes go out as chunks from the connection's own strand.
class ChunkSink : public StreamSink
{
public:
    using Flush = std::function<void()>;

    bool write(const QByteArray& bytes) override { return writePieces({bytes}); }
    // The pieces are queued as they are: their bytes are shared with the
    // writer (who often hands the same piece to many streams), never copied.
    bool writePieces(const std::vector<QByteArray>& pieces) override
    {
        qint64 size = 0;
        for (const QByteArray& piece : pieces) {
            size += piece.size();
        }
        bool startFlush = false;
        {
            std::lock_guard<std::mutex> locker(mutex);
            if (ended) {
                return false;
            }
            if (queuedBytes + inFlight + size > maxStreamBacklog) {
                ended = true;
            } else {
                for (const QByteArray& piece : pieces) {
                    if (!piece.isEmpty()) {
                        queue.push_back(piece);
                    }
                }
                queuedBytes += size;
            }
            startFlush = !writing;
            writing = true;
        }
        if (startFlush) {
            flush();
        }
        return !hasEnded();
    }
    qint64 pending() const override
    {
        std::lock_guard<std::mutex> locker(mutex);
        return queuedBytes + inFlight;
    }
    void close() override
    {
        bool startFlush = false;
        {
            std::lock_guard<std::mutex> locker(mutex);
            if (ended) {
                return;
            }
            ended = true;
            startFlush = !writing;
            writing = true;
        }
        if (startFlush) {
            flush();
        }
    }
    bool hasEnded() const override
    {
        std::lock_guard<std::mutex> locker(mutex);
        return ended;
    }

    // For the connection: the pieces to send next, in order, or nothing
    // when none wait (over: the stream is over and everything is sent).
    // Clears the writing mark when there is nothing to do yet.
    std::optional<std::vector<QByteArray>> take(bool* over)
    {
        std::lock_guard<std::mutex> locker(mutex);
        inFlight = 0;
        *over = false;
        if (!queue.empty()) {
            std::vector<QByteArray> pieces(std::make_move_iterator(queue.begin()),
                                           std::make_move_iterator(queue.end()));
            queue.clear();
            inFlight = queuedBytes;
            queuedBytes = 0;
            return pieces;
        }
        if (ended) {
            *over = true;
            return std::nullopt;
        }
        writing = false;
        return std::nullopt;
    }
    // The connection failed: nothing more is taken.
    void fail()
    {
        std::lock_guard<std::mutex> locker(mutex);
        ended = true;
        queue.clear();
        queuedBytes = 0;
        inFlight = 0;
    }

    Flush flush; // set by the connection before the sink is handed out

private:
    mutable std::mutex mutex;
    std::deque<QByteArray> queue; // guarded by mutex
    qint64 queuedBytes = 0;       // guarded by mutex
    qint64 inFlight = 0;          // guarded by mutex
    bool writing = false;         // guarded by mutex: a flush runs or is posted
    bool ended = false;           // guarded by mutex
};

// One client connection: reads a request head, checks it, reads its body,
// hands it to the handler, writes the reply, and reads the next request. All
// of it runs on the connection's strand; the reply may come from any thread.
template <typename Derived>
class Connection
{
public:
    Connection(std::shared_ptr<Shared> shared, std::string peer, std::string addressKey)
        : shared(std::move(shared))
        , peer(std::move(peer))
        , peerText(QString::fromStdString(this->peer))
        , addressKey(std::move(addressKey))
    {
    }
    ~Connection() { shared->perAddress.leave(addressKey); }

protected:
    Derived& derived() { return static_cast<Derived&>(*this); }
    beast::tcp_stream& tcpStream() { return beast::get_lowest_layer(derived().stream()); }

    void armTimer()
    {
        if (shared->options.requestTimeoutMs > 0) {
            tcpStream().expires_after(std::chrono::milliseconds(shared->options.requestTimeoutMs));
        } else {
            tcpStream().expires_never();
        }
    }

    void readHead()
    {
        origin.clear();
        headOnly = false;
        parser.emplace();
        parser->header_limit(std::uint32_t(std::min<qint64>(shared->options.maxHeadSize, UINT32_MAX)));
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        armTimer();
        continueHead();
    }

    // Parses what has arrived of the head, and reads more while it is not
    // whole. A refused head stays in the buffer for onHead to look at.
    void continueHead()
    {
        if (buffer.size() != 0) {
            beast::error_code ec;
            const size_t used = parser->put(buffer.data(), ec);
            if (ec != http::error::need_more) {
                if (!ec) {
                    buffer.consume(used);
                }
                onHead(ec);
                return;
            }
            buffer.consume(used);
        }
        derived().stream().async_read_some(
            buffer.prepare(readChunk), [self = derived().shared_from_this()](beast::error_code ec, size_t got) {
                if (ec) {
                    self->derived().closeNow(); // gone, idle too long, or a failed socket
                    return;
                }
                self->buffer.commit(got);
                self->continueHead();
            });
    }

    void onHead(beast::error_code ec)
    {
        if (ec == http::error::header_limit) {
            logMessage(QString("Request head longer than %1 bytes refused from %2")
                           .arg(shared->options.maxHeadSize)
                           .arg(QString::fromStdString(peer)),
                       1);
            refuseAndClose(HttpReply::empty(431));
            return;
        }
        if (ec == http::error::bad_content_length && declaresHugeLength(buffer)) {
            refuseAndClose(HttpReply::empty(413)); // digits only, but more than 64 bits hold
            return;
        }
        if (ec) {
            refuseAndClose(HttpReply::empty(400)); // a head that is no HTTP/1.x request
            return;
        }
        const http::request_header<>& head = parser->get().base();
        keepAlive = parser->get().keep_alive();
        headOnly = head.method() == http::verb::head;
        const auto originField = head.find(http::field::origin);
        if (originField != head.end()) {
            origin = QByteArray(originField->value().data(), int(originField->value().size()));
        }
        const Framing framing = framingOf(head);
        if (!framing.valid) {
            logMessage(QString("Request with a malformed or repeated length refused from %1")
                           .arg(QString::fromStdString(peer)),
                       1);
            refuseAndClose(HttpReply::empty(400));
            return;
        }
        remaining = framing.length;
        chunked = framing.chunked;

        HttpRequest plain;
        plain.method = methodOf(head.method());
        std::string path;
        std::string query;
        splitTarget(head.target(), &path, &query);
        plain.path = QString::fromStdString(path);
        if (!query.empty()) {
            try {
                for (const auto& pair : web::uri::split_query(query)) {
                    plain.query.insert(QString::fromStdString(pair.first), QString::fromStdString(pair.second));
                }
            } catch (...) {
            }
        }
        plain.peerAddress = peerText;
        plain.declaredBodySize = framing.length;

        if (plain.method == HttpMethod::Other) {
            const bool options = head.method() == http::verb::options;
            HttpReply reply = HttpReply::empty(options ? 200 : 405);
            if (options && head.count(http::field::access_control_request_method) > 0
                && shared->cors.allows(origin)) {
                reply.status = 204; // a preflight
                reply.headers = shared->cors.preflightHeaders(origin);
            }
            reply.headers.append({QByteArrayLiteral("Allow"), allowedMethods.toLatin1()});
            if (chunked || remaining > 0) {
                refuse(HttpReply::empty(400));
            } else {
                writeReply(std::move(reply));
            }
            return;
        }
        if (!plain.isWrite()) {
            if (chunked || remaining > 0) {
                logMessage(QString("Request body on a method without one refused -- %1").arg(logSafe(plain.path)), 0);
                refuse(HttpReply::empty(400));
                return;
            }
            // Nothing more is read for this request: its header fields move
            // over instead of being copied (the version stays for the reply).
            plain.details = std::make_shared<HeadDetails>(std::move(parser->get().base()));
            serve(std::move(plain), std::nullopt);
            return;
        }
        plain.details = std::make_shared<HeadDetails>(head);
        if (chunked) {
            // A body without a declared length could not be measured before it
            // is gathered; browsers never send one.
            logMessage(QString("Request body without a length refused -- %1").arg(logSafe(plain.path)), 0);
            refuseAndClose(HttpReply::empty(411));
            return;
        }
        if (remaining > shared->options.maxBodySize) {
            logMessage(QString("Request body too large -- %1").arg(logSafe(plain.path)), 0);
            refuse(HttpReply::empty(413));
            return;
        }
        {
            auto pass = shared->gate.enter();
            if (!pass) {
                refuseAndClose(HttpReply::empty(503));
                return;
            }
            Admission admission;
            try {
                admission = shared->handler.admit(plain);
            } catch (...) {
                admission.reply = failureReply(plain.method);
            }
            if (admission.reply) {
                refuse(std::move(*admission.reply));
                return;
            }
            admitted = admission.match;
        }
        request = std::move(plain);
        request.body.clear();
        readBody();
    }

    // Reads the rest of the declared body into the request; each piece that
    // arrives re-arms the time limit, so a long upload that keeps coming is
    // never cut off.
    void readBody()
    {
        if (parser->is_done() || remaining == 0) {
            if (refusal) {
                HttpReply reply = std::move(*refusal);
                refusal.reset();
                writeReply(std::move(reply));
            } else {
                serve(std::move(request), admitted);
            }
            return;
        }
        parser->get().body().data = chunk.data();
        parser->get().body().size = chunk.size();
        armTimer();
        http::async_read_some(derived().stream(), buffer, *parser,
                              [self = derived().shared_from_this()](beast::error_code ec, size_t) {
                                  self->onBody(ec);
                              });
    }

    void onBody(beast::error_code ec)
    {
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        if (ec) {
            derived().closeNow();
            return;
        }
        const size_t got = chunk.size() - parser->get().body().size;
        if (!refusal) {
            request.body.append(chunk.data(), int(got));
        }
        remaining -= qint64(got);
        readBody();
    }

    // Serves a request under a pass. A write comes with the match of its
    // head's admission; any other request (match: nothing) is admitted here
    // first.
    void serve(HttpRequest plain, std::optional<RouteMatch> match)
    {
        const HttpMethod method = plain.method;
        auto pass = shared->gate.enter();
        if (!pass) {
            refuseAndClose(HttpReply::empty(503));
            return;
        }
        auto self = derived().shared_from_this();
        // A reply given while the route runs on this thread is written when
        // it returns; one from elsewhere, later, goes through the strand.
        servingThread.store(std::this_thread::get_id());
        const Responder responder([self](HttpReply&& reply) {
            if (self->servingThread.load() == std::this_thread::get_id()) {
                self->immediateReply.emplace(std::move(reply));
                return;
            }
            net::post(self->tcpStream().get_executor(), [self, reply = std::move(reply)]() mutable {
                self->writeReply(std::move(reply));
            });
        });
        try {
            if (match) {
                shared->handler.serve(plain, responder, *match);
            } else {
                Admission admission = shared->handler.admit(plain);
                if (admission.reply) {
                    responder.send(std::move(*admission.reply));
                } else {
                    shared->handler.serve(plain, responder, admission.match);
                }
            }
        } catch (...) {
            responder.send(failureReply(method));
        }
        servingThread.store(std::thread::id());
        if (immediateReply) {
            HttpReply reply = std::move(*immediateReply);
            immediateReply.reset();
            writeReply(std::move(reply));
        }
    }

    // Answers a request without serving it. A declared body up to the drain
    // limit is read and dropped first, so that the connection can carry the
    // next request; a larger or unmeasured one is not read, and the
    // connection is closed after the answer.
    void refuse(HttpReply reply)
    {
        if (chunked || remaining > shared->options.drainLimit || !keepAlive) {
            refuseAndClose(std::move(reply));
            return;
        }
        refusal = std::move(reply);
        request = HttpRequest();
        readBody();
    }

    void refuseAndClose(HttpReply reply)
    {
        keepAlive = false;
        lingerAfter = true;
        writeReply(closing(std::move(reply)));
    }

    template <typename Body>
    void sendMessage(std::shared_ptr<http::response<Body>> message)
    {
        message->keep_alive(keepAlive);
        auto serializer = std::make_shared<http::response_serializer<Body>>(*message);
        if (headOnly) {
            // HEAD: the head GET would get, with its Content-Length, and
            // nothing after it.
            armTimer();
            http::async_write_header(derived().stream(), *serializer,
                                     [self = derived().shared_from_this(), message, serializer](beast::error_code ec,
                                                                                                size_t) {
                                         if (ec) {
                                             self->derived().closeNow();
                                         } else {
                                             self->afterReply();
                                         }
                                     });
            return;
        }
        writeSome(std::move(message), std::move(serializer));
    }

    // Writes a reply a piece at a time; each piece re-arms the time limit, so
    // a long download to a slow client goes on while it makes progress.
    template <typename Body>
    void writeSome(std::shared_ptr<http::response<Body>> message,
                   std::shared_ptr<http::response_serializer<Body>> serializer)
    {
        armTimer();
        http::async_write_some(derived().stream(), *serializer,
                               [self = derived().shared_from_this(), message, serializer](beast::error_code ec,
                                                                                          size_t) mutable {
                                   if (ec) {
                                       self->derived().closeNow();
                                   } else if (serializer->is_done()) {
                                       self->afterReply();
                                   } else {
                                       self->writeSome(std::move(message), std::move(serializer));
                                   }
                               });
    }

    void afterReply()
    {
        if (keepAlive && !lingerAfter) {
            readHead();
        } else {
            derived().linger();
        }
    }

    template <typename Body>
    void fillHead(http::response<Body>& message, const HttpReply& reply)
    {
        // HTTP/1.0 is answered as such; anything else (also a head that could
        // not be read) as HTTP/1.1.
        message.version(parser && parser->get().version() == 10 ? 10 : 11);
        message.result(unsigned(reply.status));
        if (!reply.contentType.isEmpty()) {
            std::array<char, 256> latin1;
            if (reply.contentType.size() <= int(latin1.size())) {
                // Media types are ASCII: copied without a temporary string.
                const QChar* in = reply.contentType.constData();
                for (int i = 0; i < reply.contentType.size(); ++i) {
                    latin1[size_t(i)] = in[i].toLatin1();
                }
                message.set(http::field::content_type, beast::string_view(latin1.data(), size_t(reply.contentType.size())));
            } else {
                message.set(http::field::content_type, reply.contentType.toStdString());
            }
        }
        for (const auto& header : reply.headers) {
            message.insert(beast::string_view(header.first.constData(), size_t(header.first.size())),
                           beast::string_view(header.second.constData(), size_t(header.second.size())));
        }
    }

    template <typename Body>
    std::shared_ptr<http::response<Body>> head(const HttpReply& reply)
    {
        auto message = std::make_shared<http::response<Body>>();
        fillHead(*message, reply);
        return message;
    }

    // The CORS headers of the reply, for the Origin of the request it
    // answers (none for a head that could not be read).
    void addCorsHeaders(HttpReply& reply) const
    {
        const CorsPolicy& cors = shared->cors;
        if (!cors.isActive()) {
            return;
        }
        CorsPolicy::addVary(reply.headers, QByteArrayLiteral("Origin"));
        for (const auto& header : reply.headers) {
            if (header.first.compare("Access-Control-Allow-Origin", Qt::CaseInsensitive) == 0) {
                return; // a preflight's answer has its own
            }
        }
        reply.headers.append(cors.replyHeaders(origin));
    }

    void writeReply(HttpReply reply)
    {
        if (asksToClose(reply)) {
            keepAlive = false;
        }
        addCorsHeaders(reply);
        try {
            switch (reply.kind) {
            case HttpReply::Body::None:
            case HttpReply::Body::Text:
            case HttpReply::Body::Bytes:
                sendBytes(reply);
                return;
            case HttpReply::Body::File:
                sendFile(reply);
                return;
            case HttpReply::Body::Stream:
                sendStream(std::move(reply));
                return;
            }
        } catch (...) {
        }
        derived().closeNow();
    }

    // A reply whose body is sent from the reply's own (shared) bytes.
    struct BytesMessage
    {
        QByteArray bytes;
        http::response<http::span_body<const char>> message;
    };

    void sendBytes(const HttpReply& reply)
    {
        auto holder = std::make_shared<BytesMessage>();
        holder->bytes = reply.body;
        fillHead(holder->message, reply);
        holder->message.body() = http::span_body<const char>::value_type(holder->bytes.constData(),
                                                                          size_t(holder->bytes.size()));
        holder->message.prepare_payload();
        sendMessage(std::shared_ptr<http::response<http::span_body<const char>>>(holder, &holder->message));
    }

    void sendFile(const HttpReply& reply)
    {
        QFile file(reply.filePath);
        if (!file.open(QIODevice::ReadOnly)) {
            sendBytes(HttpReply::internalError());
            return;
        }
        if (file.size() <= smallFileLimit) {
            const QByteArray content = file.readAll();
            if (content.size() != file.size()) {
                sendBytes(HttpReply::internalError());
                return;
            }
            auto message = head<http::string_body>(reply);
            message->body().assign(content.constData(), size_t(content.size()));
            message->prepare_payload();
            sendMessage(std::move(message));
            return;
        }
        file.close();
        beast::error_code ec;
        http::file_body::value_type body;
        body.open(QFile::encodeName(reply.filePath).constData(), beast::file_mode::scan, ec);
        if (ec) {
            sendBytes(HttpReply::internalError());
            return;
        }
        auto message = head<http::file_body>(reply);
        message->body() = std::move(body);
        message->prepare_payload();
        sendMessage(std::move(message));
    }

    void sendStream(HttpReply reply)
    {
        // The body goes out in chunks as it is written; the connection ends
        // with it.
        keepAlive = false;
        if (headOnly) {
            // No body: the stream's writer gets a sink that has ended, so its
            // place is free before the head goes out.
            auto ended = std::make_shared<ChunkSink>();
            ended->fail();
            reply.streamOpened(ended);
            auto message = head<http::empty_body>(reply);
            message->chunked(true);
            sendMessage(std::move(message));
            return;
        }
        auto message = head<http::empty_body>(reply);
        message->chunked(true);
        message->keep_alive(false);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*message);
        auto sink = std::make_shared<ChunkSink>();
        std::weak_ptr<Derived> weak = derived().shared_from_this();
        sink->flush = [weak] {
            if (auto self = weak.lock()) {
                net::post(self->tcpStream().get_executor(), [self] { self->writeChunks(); });
            }
        };
        streamSink = sink;
        armTimer();
        http::async_write_header(
            derived().stream(), *serializer,
            [self = derived().shared_from_this(), message, serializer, reply = std::move(reply),
             sink](beast::error_code ec, size_t) mutable {
                if (ec) {
                    // The stream's writer gets a sink that has ended, so that
                    // it lets go of its place at once.
                    sink->fail();
                    reply.streamOpened(sink);
                    self->derived().closeNow();
                    return;
                }
                self->watchForHangUp();
                reply.streamOpened(sink);
                self->writeChunks();
            });
    }

    // While a stream is sent, a read stays open on the connection: it keeps
    // the connection alive between chunks and learns at once when the viewer
    // goes away (what the viewer sends meanwhile is dropped). It has no time
    // limit; the chunk writes have theirs.
    void watchForHangUp()
    {
        tcpStream().expires_never();
        derived().stream().async_read_some(
            net::buffer(chunk), [self = derived().shared_from_this()](beast::error_code ec, size_t) {
                if (!ec) {
                    self->watchForHangUp();
                    return;
                }
                self->endStream();
            });
    }

    // The viewer went away or a write failed: the stream's writer learns it
    // at its next write, and the connection closes.
    void endStream()
    {
        if (streamSink) {
            streamSink->fail();
            streamSink.reset();
        }
        derived().closeNow();
    }

    void writeChunks()
    {
        if (!streamSink || chunkWriting) {
            return;
        }
        bool over = false;
        std::optional<std::vector<QByteArray>> pieces = streamSink->take(&over);
        if (!pieces) {
            if (over) {
                chunkWriting = true;
                armTimer();
                net::async_write(derived().stream(), http::make_chunk_last(),
                                 [self = derived().shared_from_this()](beast::error_code, size_t) {
                                     self->streamSink.reset();
                                     self->derived().closeNow();
                                 });
            }
            return;
        }
        chunkWriting = true;
        // One chunk of every piece, gathered by the socket's write; the
        // pieces live until it has ended.
        auto data = std::make_shared<std::vector<QByteArray>>(std::move(*pieces));
        std::vector<net::const_buffer> buffers;
        buffers.reserve(data->size());
        for (const QByteArray& piece : *data) {
            buffers.emplace_back(piece.constData(), size_t(piece.size()));
        }
        armTimer();
        net::async_write(derived().stream(), http::make_chunk(std::move(buffers)),
                         [self = derived().shared_from_this(), data](beast::error_code ec, size_t) {
                             self->chunkWriting = false;
                             if (ec) {
                                 self->endStream();
                                 return;
                             }
                             self->writeChunks();
                         });
    }

    // Before a connection is closed after a reply: reads and drops what the
    // client still sends (a refused body, pipelined requests), up to the
    // drain limit and while it keeps sending, so that it gets to read the
    // reply instead of a reset; then closes.
    void drain()
    {
        if (drained >= shared->options.drainLimit) {
            derived().closeNow();
            return;
        }
        tcpStream().expires_after(std::chrono::milliseconds(shared->options.lingerMs));
        derived().stream().async_read_some(
            net::buffer(chunk), [self = derived().shared_from_this()](beast::error_code ec, size_t got) {
                if (ec) {
                    self->derived().closeNow();
                    return;
                }
                self->drained += qint64(got);
                self->drain();
            });
    }

    std::shared_ptr<Shared> shared;
    const std::string peer;
    const QString peerText; // the peer as the routes see it, made once
    const std::string addressKey;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::buffer_body>> parser;
    std::array<char, readChunk> chunk{};
    HttpRequest request;   // the request whose body is being read
    RouteMatch admitted;   // what its head's admission found
    std::optional<HttpReply> refusal; // sent once the refused body is dropped
    qint64 remaining = 0;  // bytes of the declared body still to come
    qint64 drained = 0;
    bool chunked = false;
    bool keepAlive = true;
    bool lingerAfter = false;
    bool chunkWriting = false;
    bool headOnly = false; // the request is a HEAD: the reply's head goes out, its body never
    QByteArray origin;     // the request's Origin header, for the CORS headers of its reply
    std::shared_ptr<ChunkSink> streamSink;
    std::atomic<std::thread::id> servingThread{}; // while serve() runs a route
    std::optional<HttpReply> immediateReply;      // given during serve(), on its thread
};

class PlainConnection : public Connection<PlainConnection>,
                        public std::enable_shared_from_this<PlainConnection>
{
public:
    PlainConnection(tcp::socket socket, std::shared_ptr<Shared> shared, std::string peer, std::string key)
        : Connection(std::move(shared), std::move(peer), std::move(key))
        , socketStream(std::move(socket))
    {
    }
    beast::tcp_stream& stream() { return socketStream; }
    void start() { readHead(); }
    void closeNow()
    {
        beast::error_code ec;
        socketStream.socket().shutdown(tcp::socket::shutdown_both, ec);
        socketStream.close();
    }
    // The reply is out: tells the client nothing more comes, then drains.
    void linger()
    {
        beast::error_code ec;
        socketStream.socket().shutdown(tcp::socket::shutdown_send, ec);
        drain();
    }

private:
    friend class Connection<PlainConnection>;
    beast::tcp_stream socketStream;
};

class TlsConnection : public Connection<TlsConnection>, public std::enable_shared_from_this<TlsConnection>
{
public:
    TlsConnection(tcp::socket socket, ssl::context& context, std::shared_ptr<Shared> shared, std::string peer,
                  std::string key)
        : Connection(std::move(shared), std::move(peer), std::move(key))
        , tlsStream(std::move(socket), context)
    {
    }
    beast::ssl_stream<beast::tcp_stream>& stream() { return tlsStream; }
    void start()
    {
        armTimer();
        tlsStream.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                self->closeNow();
                return;
            }
            self->readHead();
        });
    }
    void closeNow()
    {
        beast::error_code ec;
        beast::get_lowest_layer(tlsStream).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(tlsStream).close();
    }
    void linger() { drain(); }

private:
    friend class Connection<TlsConnection>;
    beast::ssl_stream<beast::tcp_stream> tlsStream;
};

// Accepts connections. When the process is out of descriptors it waits
// (longer each time, up to a second) instead of retrying at once.
class Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener(net::io_context& io, tcp::endpoint endpoint, std::shared_ptr<Shared> shared, ssl::context* tls)
        : io(io)
        , acceptor(net::make_strand(io))
        , backoff(acceptor.get_executor())
        , shared(std::move(shared))
        , tls(tls)
    {
        acceptor.open(endpoint.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(net::socket_base::max_listen_connections);
    }

    void start() { accept(); }
    unsigned short port() const { return acceptor.local_endpoint().port(); }

private:
    void accept()
    {
        acceptor.async_accept(net::make_strand(io), [self = shared_from_this()](beast::error_code ec,
                                                                                tcp::socket socket) {
            self->onAccept(ec, std::move(socket));
        });
    }

    void onAccept(beast::error_code ec, tcp::socket socket)
    {
        if (ec == net::error::operation_aborted) {
            return;
        }
        if (ec) {
            if (ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space
                || ec == net::error::no_memory) {
                if (!outOfDescriptors) {
                    outOfDescriptors = true;
                    logMessage(QString("Error: HttpServer::accept - %1; new connections wait")
                                   .arg(QString::fromStdString(ec.message())),
                               0);
                }
                waitMs = std::min(waitMs == 0 ? 10 : waitMs * 2, 1000);
                backoff.expires_after(std::chrono::milliseconds(waitMs));
                backoff.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
                return;
            }
            accept();
            return;
        }
        if (outOfDescriptors) {
            outOfDescriptors = false;
            logMessage(QStringLiteral("New connections are accepted again"), 0);
        }
        waitMs = 0;
        beast::error_code peerError;
        const tcp::endpoint remote = socket.remote_endpoint(peerError);
        if (!peerError) {
            net::ip::address address = remote.address();
            if (address.is_v6() && address.to_v6().is_v4_mapped()) {
                address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
            }
            const std::string peer = address.to_string();
            const std::string key = AddressLimit::keyOf(peer);
            if (!shared->perAddress.tryEnter(key)) {
                if (shared->perAddress.firstRefusal(key)) {
                    logMessage(QString("Too many connections from %1: new ones are closed")
                                   .arg(QString::fromStdString(key)),
                               0);
                }
                beast::error_code ignored;
                socket.close(ignored);
            } else if (tls) {
                std::make_shared<TlsConnection>(std::move(socket), *tls, shared, peer, key)->start();
            } else {
                std::make_shared<PlainConnection>(std::move(socket), shared, peer, key)->start();
            }
        }
        accept();
    }

    net::io_context& io;
    tcp::acceptor acceptor;
    net::steady_timer backoff;
    std::shared_ptr<Shared> shared;
    ssl::context* tls;
    // Touched only from the acceptor's strand:
    bool outOfDescriptors = false;
    int waitMs = 0;
};

// TLS 1.2 or later; for TLS 1.2 only key exchanges with forward secrecy and
// ciphers with authenticated encryption, in the server's order.
void configureTls(ssl::context& context, const ServerOptions& options)
{
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
                        | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_options(context.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context.native_handle(),
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
    context.use_certificate_chain_file(QFile::encodeName(options.certificateFile).toStdString());
    context.use_private_key_file(QFile::encodeName(options.privateKeyFile).toStdString(), ssl::context::pem);
}

} // namespace

class HttpServer::Impl
{
public:
    Impl(const ServerOptions& options, RequestHandler& handler)
        : shared(std::make_shared<Shared>(options, handler))
    {
    }

    ~Impl()
    {
        io.stop();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    // Makes and opens the listener; throws on failure.
    void open()
    {
        const ServerOptions& options = shared->options;
        const web::uri address(options.address.toStdString());
        if (options.usesTls()) {
            tls = std::make_unique<ssl::context>(ssl::context::tls_server);
            configureTls(*tls, options);
        }
        int port = address.port();
        if (port <= 0) {
            port = options.usesTls() ? 443 : 80;
        }
        std::string host = address.host();
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
        if (endpoints.empty()) {
            throw std::runtime_error("cannot resolve " + host);
        }
        listener = std::make_shared<Listener>(io, endpoints.begin()->endpoint(), shared, tls.get());
        listener->start();
        const int count = std::max(1, poolSize.load());
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this] { run(); });
        }
        web::uri_builder normalised(address);
        normalised.set_port(listener->port());
        addressText = QString::fromStdString(normalised.to_uri().to_string());
    }

    // A worker: runs the handlers until the pool stops; a handler that throws
    // costs its connection, not the worker.
    void run()
    {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& e) {
                logMessage(QString("Error: HttpServer::run - %1").arg(logSafe(QString::fromLocal8Bit(e.what()))), 0);
            } catch (...) {
                logMessage(QStringLiteral("Error: HttpServer::run - unknown exception"), 0);
            }
        }
    }

    std::shared_ptr<Shared> shared;
    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    std::unique_ptr<ssl::context> tls;
    std::shared_ptr<Listener> listener;
    std::vector<std::thread> threads;
    QString addressText;
};

HttpServer::HttpServer(const ServerOptions& options, RequestHandler& handler)
    : impl(std::make_unique<Impl>(options, handler))
{
}

HttpServer::~HttpServer() = default;

bool HttpServer::open(QString* message)
{
    try {
        impl->open();
        return true;
    } catch (const web::uri_exception& e) {
        *message = QString::fromLocal8Bit(e.what());
    } catch (const std::exception& e) {
        *message = QStringLiteral("Unkown error");
        logMessage(QString("Error: handler::open - %1").arg(QString::fromLocal8Bit(e.what())), 0);
    } catch (...) {
        *message = QStringLiteral("Unkown error");
    }
    return false;
}

QString HttpServer::address() const
{
    return impl->addressText.isEmpty() ? impl->shared->options.address : impl->addressText;
}

void HttpServer::close()
{
    impl->shared->gate.close();
}

void HttpServer::post(std::function<void()> task)
{
    net::post(impl->io, std::move(task));
}

void HttpServer::setThreadCount(int threads)
{
    poolSize.store(threads);
}

bool HttpServer::parseAddress(const QString& address, bool useTls, QString* normalised, QString* message)
{
    try {
        const web::uri parsed(address.toStdString());
        web::uri_builder builder(parsed);
        if (useTls) {
            builder.set_scheme("https");
        }
        *normalised = QString::fromStdString(builder.to_uri().to_string());
        return true;
    } catch (const web::uri_exception& e) {
        *message = QString::fromLocal8Bit(e.what());
    } catch (const std::exception&) {
        *message = QStringLiteral("Unkown error");
    }
    return false;
}

namespace {

// The newest OpenSSL error as text.
QString sslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return QStringLiteral("unknown error");
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

} // namespace

bool HttpServer::checkTls(const ServerOptions& options, QString* message)
{
    if (!options.usesTls()) {
        return true;
    }
    if (options.certificateFile.isEmpty() || options.privateKeyFile.isEmpty()) {
        *message = QStringLiteral("both a certificate and a private key are needed for HTTPS");
        return false;
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) {
        *message = sslError();
        return false;
    }
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(context.get(), QFile::encodeName(options.certificateFile).constData()) != 1) {
        *message = QString("the certificate %1 cannot be used: %2").arg(options.certificateFile, sslError());
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(context.get(), QFile::encodeName(options.privateKeyFile).constData(),
                                    SSL_FILETYPE_PEM)
        != 1) {
        *message = QString("the private key %1 cannot be used: %2").arg(options.privateKeyFile, sslError());
        return false;
    }
    if (SSL_CTX_check_private_key(context.get()) != 1) {
        *message = QString("the private key %1 does not belong to the certificate %2")
                       .arg(options.privateKeyFile, options.certificateFile);
        return false;
    }
    return true;
}
