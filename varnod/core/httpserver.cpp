#include "httpserver.h"

#include "connectionwatchdog.h"
#include "log.h"
#include "logtext.h"

#include <cpprest/filestream.h>
#include <cpprest/http_listener.h>
#include <cpprest/producerconsumerstream.h>
#include <cpprest/rawptrstream.h>
#include <cpprest/uri.h>
#include <pplx/threadpool.h>

#include <QFile>

#include <boost/asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace web;
using namespace web::http;
using namespace web::http::experimental::listener;
using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

RequestHandler::~RequestHandler() = default;

std::optional<HttpReply> RequestHandler::admit(const HttpRequest&)
{
    return std::nullopt;
}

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

// Swallows the outcome of a task so that a failure (for instance a client
// that went away before its reply was sent) never goes unobserved.
void observe(const pplx::task<void>& task)
{
    task.then([](pplx::task<void> done) {
        try {
            done.get();
        } catch (...) {
        }
    });
}

// The same, running `after` first once the task has ended either way (it
// releases what the task used), in the same continuation.
template <typename After>
void observe(const pplx::task<void>& task, After after)
{
    task.then([after = std::move(after)](pplx::task<void> done) mutable {
        after();
        try {
            done.get();
        } catch (...) {
        }
    });
}

// Files up to this size are read at once and sent from memory; larger ones
// are streamed from the file.
constexpr qint64 smallFileLimit = 256 * 1024;

HttpMethod methodOf(const http_request& request)
{
    const method& m = request.method();
    if (m == methods::GET) return HttpMethod::Get;
    if (m == methods::PUT) return HttpMethod::Put;
    if (m == methods::POST) return HttpMethod::Post;
    if (m == methods::DEL) return HttpMethod::Delete;
    return HttpMethod::Other;
}

class LibraryRequestDetails : public RequestDetails
{
public:
    explicit LibraryRequestDetails(http_request request)
        : request(std::move(request))
    {
    }
    QString header(const QString& name) const override
    {
        const auto found = request.headers().find(name.toStdString());
        return found == request.headers().end() ? QString() : QString::fromStdString(found->second);
    }
    QString text() const override { return QString::fromStdString(request.to_string()); }

private:
    http_request request;
};

HttpRequest plainRequest(const http_request& request)
{
    HttpRequest plain;
    plain.method = methodOf(request);
    plain.path = QString::fromStdString(request.relative_uri().path());
    for (const auto& pair : uri::split_query(request.request_uri().query())) {
        plain.query.insert(QString::fromStdString(pair.first), QString::fromStdString(pair.second));
    }
    plain.peerAddress = QString::fromStdString(request.remote_address());
    plain.details = std::make_shared<LibraryRequestDetails>(request);
    return plain;
}

void sendFile(const http_request& request, http_response response, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        observe(request.reply(status_codes::InternalError, "INTERNAL ERROR ", "text/plain; charset=utf-8"));
        return;
    }
    const std::string type = response.headers().content_type();
    if (file.size() <= smallFileLimit) {
        auto content = std::make_shared<QByteArray>(file.readAll());
        if (content->size() != file.size()) {
            observe(request.reply(status_codes::InternalError, "INTERNAL ERROR ", "text/plain; charset=utf-8"));
            return;
        }
        concurrency::streams::rawptr_buffer<uint8_t> buffer(
            reinterpret_cast<const uint8_t*>(content->constData()), size_t(content->size()));
        response.set_body(buffer.create_istream(), utility::size64_t(content->size()), type);
        // The continuation keeps the bytes alive until the reply is sent.
        observe(request.reply(response), [content] {});
        return;
    }
    file.close();
    observe(concurrency::streams::fstream::open_istream(QFile::encodeName(path).toStdString())
        .then([request, response, type](pplx::task<concurrency::streams::istream> opened) mutable {
            concurrency::streams::istream stream;
            try {
                stream = opened.get();
            } catch (...) {
                observe(request.reply(status_codes::InternalError, "INTERNAL ERROR ",
                                      "text/plain; charset=utf-8"));
                return;
            }
            try {
                response.set_body(stream, stream.streambuf().size(), type);
                observe(request.reply(response), [stream]() mutable { observe(stream.close()); });
            } catch (...) {
                observe(stream.close());
            }
        }));
}

// A reply body written while it is sent: a buffer that the connection reads
// from as the stream's writer fills it.
class BufferSink : public StreamSink
{
public:
    BufferSink()
        : buffer(64 * 1024)
    {
    }
    bool write(const QByteArray& bytes) override
    {
        if (ended.load()) {
            return false;
        }
        try {
            // The bytes go into a block of the buffer at once, without a task.
            // A sync takes effect at once too; only the bookkeeping of its
            // task runs later, on the HTTP worker pool. Waiting for it here
            // would block: the writer may be a worker itself, or hold a lock
            // that workers wait for, and with every worker waiting the whole
            // listener stops.
            uint8_t* block = buffer.alloc(size_t(bytes.size()));
            if (!block) {
                markEnded();
                return false;
            }
            std::memcpy(block, bytes.constData(), size_t(bytes.size()));
            buffer.commit(size_t(bytes.size()));
            // Without a sync the connection waits for a whole chunk of the
            // buffer before it sends anything.
            observe(buffer.sync());
        } catch (...) {
            markEnded();
            return false;
        }
        return !ended.load();
    }
    qint64 pending() const override { return qint64(buffer.in_avail()); }
    void close() override
    {
        if (!closed.exchange(true)) {
            try {
                observe(buffer.close(std::ios_base::out));
            } catch (...) {
            }
        }
        markEnded();
    }
    bool hasEnded() const override { return ended.load(); }
    void markEnded() { ended.store(true); }

    concurrency::streams::producer_consumer_buffer<uint8_t> buffer;

private:
    std::atomic<bool> ended{false};
    std::atomic<bool> closed{false};
};

// Sends a plain reply through the library. Errors while sending are
// swallowed: the client may be gone.
void sendReply(const http_request& request, HttpReply&& reply)
{
    try {
        http_response response(status_code(reply.status));
        for (const auto& header : reply.headers) {
            response.headers().add(header.first.toStdString(), header.second.toStdString());
        }
        switch (reply.kind) {
        case HttpReply::Body::None:
            observe(request.reply(response));
            return;
        case HttpReply::Body::Text:
            response.set_body(reply.body.toStdString(), reply.contentType.toStdString());
            observe(request.reply(response));
            return;
        case HttpReply::Body::Bytes: {
            auto holder = std::make_shared<QByteArray>(std::move(reply.body));
            concurrency::streams::rawptr_buffer<uint8_t> buffer(
                reinterpret_cast<const uint8_t*>(holder->constData()), size_t(holder->size()));
            response.set_body(buffer.create_istream(), utility::size64_t(holder->size()),
                              reply.contentType.toStdString());
            // The continuation keeps the bytes alive until the reply is sent.
            observe(request.reply(response), [holder] {});
            return;
        }
        case HttpReply::Body::File:
            response.headers().set_content_type(reply.contentType.toStdString());
            sendFile(request, std::move(response), reply.filePath);
            return;
        case HttpReply::Body::Stream: {
            auto sink = std::make_shared<BufferSink>();
            // No length: the body goes out in chunks as it is written.
            response.set_body(sink->buffer.create_istream(), reply.contentType.toStdString());
            observe(request.reply(response), [sink] { sink->markEnded(); });
            reply.streamOpened(sink);
            return;
        }
        }
    } catch (...) {
    }
}

// True when the request declares a Content-Length above the limit. A length
// that is no plain decimal number (the listener then reads no body by it)
// passes here and is left to the body extraction.
bool declaresTooLargeBody(const http_request& request, qint64 maxBodySize)
{
    const auto found = request.headers().find(header_names::content_length);
    if (found == request.headers().end()) {
        return false;
    }
    const QString text = QString::fromStdString(found->second).trimmed();
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (!c.isDigit() || c.unicode() > 127) {
            return false;
        }
    }
    bool ok = false;
    const qulonglong length = text.toULongLong(&ok);
    // Digits only but too many for 64 bits: certainly above the limit.
    return !ok || length > qulonglong(maxBodySize);
}

// Answers a write whose body has not been read: the connection is closed
// after the reply, so that a body that still arrives is not taken as the next
// request.
void replyUnread(const http_request& request, HttpReply&& reply)
{
    reply.headers.append({QByteArrayLiteral("Connection"), QByteArrayLiteral("close")});
    sendReply(request, std::move(reply));
    try {
        // The listener sends a reply only once the request's body has been
        // read whole; marking the body complete lets the reply go out now.
        request._get_impl()->_complete(0);
    } catch (...) {
    }
}

void replyTooLarge(const http_request& request, const QString& path)
{
    logMessage(QString("Request body too large -- %1").arg(logSafe(path)), 0);
    replyUnread(request, HttpReply::empty(413));
}

// True when the body comes in chunks (or another transfer coding) instead
// of with a declared length.
bool hasTransferCoding(const http_request& request)
{
    const auto found = request.headers().find(header_names::transfer_encoding);
    return found != request.headers().end() && !QString::fromStdString(found->second).trimmed().isEmpty();
}

// The reply to a request that failed with an exception inside varnod.
HttpReply failureReply(HttpMethod method)
{
    if (method == HttpMethod::Put || method == HttpMethod::Post) {
        return HttpReply::json(400, QByteArray());
    }
    return HttpReply::internalError();
}

} // namespace

class HttpServer::Impl
{
public:
    Impl(const ServerOptions& options, RequestHandler& handler)
        : options(options)
        , handler(handler)
    {
    }

    // Makes and opens the listener; throws the library's exceptions.
    void open()
    {
        http_listener_config config;
        if (options.usesTls()) {
            const std::string certificate = QFile::encodeName(options.certificateFile).toStdString();
            const std::string privateKey = QFile::encodeName(options.privateKeyFile).toStdString();
            config.set_ssl_context_callback([certificate, privateKey](boost::asio::ssl::context& context) {
                context.set_options(boost::asio::ssl::context::default_workarounds
                                    | boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3
                                    | boost::asio::ssl::context::single_dh_use);
                SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
                context.use_certificate_chain_file(certificate);
                context.use_private_key_file(privateKey, boost::asio::ssl::context::pem);
            });
        }
        listener = std::make_unique<http_listener>(uri(options.address.toStdString()), config);
        const auto receive = [this](http_request request) { onRequest(std::move(request)); };
        listener->support(methods::GET, receive);
        listener->support(methods::PUT, receive);
        listener->support(methods::POST, receive);
        listener->support(methods::DEL, receive);
        listener->open().wait();
        if (options.requestTimeoutMs > 0) {
            watchdog = std::make_unique<ConnectionWatchdog>(listener->uri().port(),
                                                            std::chrono::milliseconds(options.requestTimeoutMs));
        }
    }

    void onRequest(http_request request)
    {
        auto pass = gate.enter();
        if (!pass) {
            sendReply(request, HttpReply::empty(503));
            return;
        }
        HttpRequest plain;
        try {
            plain = plainRequest(request);
        } catch (...) {
            sendReply(request, failureReply(methodOf(request)));
            return;
        }
        if (!plain.isWrite()) {
            serve(request, plain);
            return;
        }
        if (declaresTooLargeBody(request, options.maxBodySize)) {
            replyTooLarge(request, plain.path);
            return;
        }
        // A body without a declared length would be gathered whole before it
        // could be measured; browsers never send one.
        if (hasTransferCoding(request)) {
            logMessage(QString("Request body without a length refused -- %1").arg(logSafe(plain.path)), 0);
            replyUnread(request, HttpReply::empty(411));
            return;
        }
        try {
            if (std::optional<HttpReply> refusal = handler.admit(plain)) {
                replyUnread(request, std::move(*refusal));
                return;
            }
        } catch (...) {
            sendReply(request, failureReply(plain.method));
            return;
        }
        // While the body arrives the request is not counted as being served.
        pass.reset();
        // The body is taken as UTF-8 bytes whatever its content type says, so
        // that a missing or unusual Content-Type does not lose it.
        observe(request.extract_string(true).then(
            [this, request, plain](pplx::task<utility::string_t> extracted) mutable {
                auto pass = gate.enter();
                if (!pass) {
                    sendReply(request, HttpReply::empty(503));
                    return;
                }
                try {
                    plain.body = QByteArray::fromStdString(extracted.get());
                } catch (...) {
                    sendReply(request, failureReply(plain.method));
                    return;
                }
                serve(request, plain);
            }));
    }

    void serve(const http_request& request, const HttpRequest& plain)
    {
        const Responder responder([request](HttpReply&& reply) { sendReply(request, std::move(reply)); });
        try {
            handler.serve(plain, responder);
        } catch (...) {
            responder.send(failureReply(plain.method));
        }
    }

    const ServerOptions options;
    RequestHandler& handler;
    std::unique_ptr<http_listener> listener;
    std::unique_ptr<ConnectionWatchdog> watchdog;
    AdmissionGate gate;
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
    } catch (const http_exception& e) {
        *message = QString::fromLocal8Bit(e.what());
    } catch (const uri_exception& e) {
        *message = QString::fromLocal8Bit(e.what());
    } catch (const std::exception& e) {
        *message = QStringLiteral("Unkown error");
        logMessage(QString("Error: HttpServer::open - %1").arg(QString::fromLocal8Bit(e.what())), 0);
    } catch (...) {
        *message = QStringLiteral("Unkown error");
    }
    return false;
}

QString HttpServer::address() const
{
    return impl->listener ? QString::fromStdString(impl->listener->uri().to_string()) : impl->options.address;
}

void HttpServer::close()
{
    impl->gate.close();
}

void HttpServer::setThreadCount(int threads)
{
    try {
        crossplat::threadpool::initialize_with_threads(size_t(threads));
    } catch (...) {
        // The pool already exists; it keeps its size.
    }
}

bool HttpServer::parseAddress(const QString& address, bool useTls, QString* normalised, QString* message)
{
    try {
        const uri parsed(address.toStdString());
        uri_builder builder(parsed);
        if (useTls) {
            builder.set_scheme("https");
        }
        *normalised = QString::fromStdString(builder.to_uri().to_string());
        return true;
    } catch (const uri_exception& e) {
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
