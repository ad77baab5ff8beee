#include "handler.h"

#include "accessmanager.h"
#include "datahandler.h"
#include "log.h"
#include "settings.h"

#include <cpprest/filestream.h>
#include <cpprest/http_listener.h>
#include <cpprest/rawptrstream.h>
#include <cpprest/uri.h>
#include <pplx/threadpool.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace web;
using namespace web::http;
using namespace web::http::experimental::listener;
using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logVerbosity;

namespace {

std::unique_ptr<handler> currentHandler;

// The handler after deleteHttpHandler(): kept until the process ends (and
// reachable, so leak checkers do not count it).
handler* retiredHandler = nullptr;

const char* const internalErrorText = "INTERNAL ERROR ";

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

// The bytes up to the first zero byte.
std::string textUpToZero(const QByteArray& bytes)
{
    return std::string(bytes.constData(), ::strnlen(bytes.constData(), size_t(bytes.size())));
}

// A reply with a text body; contentType gets "; charset=utf-8" appended.
void replyText(const http_request& request, status_code status, std::string body, const std::string& contentType)
{
    try {
        observe(request.reply(status, std::move(body), contentType + "; charset=utf-8"));
    } catch (...) {
    }
}

void replyInternalError(const http_request& request)
{
    replyText(request, status_codes::InternalError, internalErrorText, "text/plain");
}

void replyUnavailable(const http_request& request)
{
    try {
        observe(request.reply(status_codes::ServiceUnavailable));
    } catch (...) {
    }
}

// A reply whose body is a byte buffer, sent from the buffer itself.
void replyBytes(const http_request& request, status_code status, const QByteArray& bytes,
                const QString& contentType)
{
    try {
        auto holder = std::make_shared<QByteArray>(bytes);
        concurrency::streams::rawptr_buffer<uint8_t> buffer(
            reinterpret_cast<const uint8_t*>(holder->constData()), size_t(holder->size()));
        http_response response(status);
        response.set_body(buffer.create_istream(), utility::size64_t(holder->size()), contentType.toStdString());
        // The continuation keeps the bytes alive until the reply is sent.
        observe(request.reply(response).then([holder](pplx::task<void> sent) { sent.get(); }));
    } catch (...) {
    }
}

// Files up to this size are read at once and sent from memory; larger ones
// are streamed from the file.
constexpr qint64 smallFileLimit = 256 * 1024;

// Replies with the file, or with 500 when it is no regular file or cannot be
// opened.
void replyFile(const http_request& request, const QString& filePath, const QString& contentType)
{
    QFile file(filePath);
    if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly)) {
        replyInternalError(request);
        return;
    }
    if (file.size() <= smallFileLimit) {
        const QByteArray content = file.readAll();
        if (content.size() != file.size()) {
            replyInternalError(request);
            return;
        }
        replyBytes(request, status_codes::OK, content, contentType);
        return;
    }
    file.close();
    const std::string type = contentType.toStdString();
    concurrency::streams::fstream::open_istream(QFile::encodeName(filePath).toStdString())
        .then([request, type](pplx::task<concurrency::streams::istream> opened) {
            concurrency::streams::istream stream;
            try {
                stream = opened.get();
            } catch (...) {
                replyInternalError(request);
                return;
            }
            try {
                const utility::size64_t size = stream.streambuf().size();
                observe(request.reply(status_codes::OK, stream, size, type)
                            .then([stream](pplx::task<void> sent) mutable {
                                observe(stream.close());
                                sent.get();
                            }));
            } catch (...) {
                observe(stream.close());
            }
        });
}

QueryMap queryMap(const http_request& request)
{
    QueryMap query;
    const auto pairs = uri::split_query(request.request_uri().query());
    const bool logPairs = logVerbosity() >= 2;
    for (const auto& pair : pairs) {
        const QString key = QString::fromStdString(pair.first);
        const QString value = QString::fromStdString(pair.second);
        if (logPairs) {
            logMessage(QString("%1 : %2").arg(key, value), 2);
        }
        query.insert(key, value);
    }
    return query;
}

QString requestPath(const http_request& request)
{
    return QString::fromStdString(request.relative_uri().path());
}

// Reads whose replies may carry a password or a network key; their bodies
// are not logged.
bool hasSecretReply(const QString& path)
{
    return path == QLatin1String("/data/config") || path == QLatin1String("/data/wlanconfig");
}

// Bodies larger than Network/maxbodysize bytes are refused before they are
// read. Uploads are Base64 programs, so the default is generous.
constexpr qint64 defaultMaxBodySize = 64 * 1024 * 1024;

qint64 configuredMaxBodySize()
{
    bool ok = false;
    const qint64 limit = settingValue("Network/maxbodysize").trimmed().toLongLong(&ok);
    return ok && limit > 0 ? limit : defaultMaxBodySize;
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

// 413 with an empty body; the connection is closed after it, so that a body
// that still arrives is not taken as the next request.
void replyTooLarge(const http_request& request, const QString& path)
{
    logMessage(QString("Request body too large -- %1").arg(path), 0);
    try {
        http_response response(status_codes::RequestEntityTooLarge);
        response.headers().add(header_names::connection, "close");
        observe(request.reply(response));
        // The listener sends a reply only once the request's body has been
        // read whole; marking the body complete lets the 413 go out now.
        request._get_impl()->_complete(0);
    } catch (...) {
    }
}

} // namespace

bool hasNoParentSegment(const QString& path)
{
    return !path.split('/').contains(QStringLiteral(".."));
}

QString staticContentType(const QString& path)
{
    const int dot = path.lastIndexOf('.');
    const QString extension = dot < 0 ? QString() : path.mid(dot + 1);
    if (extension == QLatin1String("ico")) {
        return QStringLiteral("image/x-icon");
    }
    if (extension == QLatin1String("png")) {
        return QStringLiteral("image/png");
    }
    if (extension == QLatin1String("jpeg") || extension == QLatin1String("jpg")) {
        return QStringLiteral("image/jpeg");
    }
    if (extension == QLatin1String("js")) {
        return QStringLiteral("text/javascript");
    }
    if (extension == QLatin1String("css")) {
        return QStringLiteral("text/css");
    }
    return QStringLiteral("text/html; charset=utf-8");
}

handler::handler(const QString& address, ImageFetch imageFetch)
    : listener(std::make_unique<http_listener>(uri(address.toStdString()), http_listener_config()))
    , dataHandler_(std::make_unique<DataHandler>())
    , imageFetch(std::move(imageFetch))
    , maxBodySize(configuredMaxBodySize())
{
    listener->support(methods::GET, [this](http_request request) { onGet(std::move(request)); });
    listener->support(methods::PUT, [this](http_request request) { onWrite(std::move(request)); });
    listener->support(methods::POST, [this](http_request request) { onWrite(std::move(request)); });
    listener->support(methods::DEL, [this](http_request request) { onDelete(std::move(request)); });
}

handler::~handler() = default;

void handler::open()
{
    listener->open().wait();
}

void handler::close()
{
    closing.store(true);
    while (inFlight.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void handler::deleteDataHandler()
{
    dataHandler_.reset();
}

bool handler::enter()
{
    inFlight.fetch_add(1);
    if (closing.load()) {
        inFlight.fetch_sub(1);
        return false;
    }
    return true;
}

void handler::leave()
{
    inFlight.fetch_sub(1);
}

void handler::onGet(http_request request)
{
    if (!enter()) {
        replyUnavailable(request);
        return;
    }
    serveGet(request);
    leave();
}

void handler::serveGet(const http_request& request)
{
    try {
        const int verbosity = logVerbosity();
        if (verbosity >= 3) {
            logMessage(QString::fromStdString(request.to_string()), 3);
        }
        const QString path = requestPath(request);
        if (verbosity >= 2) {
            logMessage(path, 2);
        }
        const QueryMap query = queryMap(request);
        const QString resourcePath = settingValue("General/resourcepath");

        if (path.startsWith(QLatin1String("/data"))) {
            const QByteArray body = dataHandler_->data(path, query);
            if (verbosity >= 3 && !hasSecretReply(path)) {
                logMessage(QString::fromUtf8(body), 3);
            }
            replyText(request, status_codes::OK, textUpToZero(body), "application/json");
            return;
        }

        if (path.startsWith(QLatin1String("/download/program/"))) {
            QString name;
            try {
                name = QString::fromStdString(uri::decode(path.mid(18).toStdString()));
            } catch (...) {
                replyInternalError(request);
                return;
            }
            if (!isSafeProgramName(name)) {
                replyInternalError(request);
                return;
            }
            replyFile(request, settingValue("Tessel/programpath") + "/" + name,
                      QStringLiteral("application/octet-stream"));
            return;
        }

        if (path.startsWith(QLatin1String("/cam0")) && AccessManager::instance()
            && AccessManager::instance()->role(query) >= AccessManager::Operator) {
            if (!imageFetch) {
                replyInternalError(request);
                return;
            }
            const ImageReply image = imageFetch();
            replyBytes(request, status_code(image.status), image.body, image.contentType);
            return;
        }

        if (path == QLatin1String("/")) {
            replyFile(request, resourcePath + "/index.html", QStringLiteral("text/html; charset=utf-8"));
            return;
        }
        if (!hasNoParentSegment(path)) {
            replyInternalError(request);
            return;
        }
        replyFile(request, resourcePath + path, staticContentType(path));
    } catch (...) {
        replyInternalError(request);
    }
}

void handler::onWrite(http_request request)
{
    if (!enter()) {
        replyUnavailable(request);
        return;
    }
    QueryMap query;
    QString path;
    try {
        query = queryMap(request);
        path = requestPath(request);
    } catch (...) {
        replyText(request, status_codes::BadRequest, std::string(), "application/json");
        leave();
        return;
    }
    if (declaresTooLargeBody(request, maxBodySize)) {
        replyTooLarge(request, path);
        leave();
        return;
    }
    leave();
    // The body is taken as UTF-8 bytes whatever its content type says, so that
    // a missing or unusual Content-Type does not lose it. While it arrives the
    // request is not counted as being served.
    request.extract_string(true).then([this, request, path, query](pplx::task<utility::string_t> extracted) {
        if (!enter()) {
            replyUnavailable(request);
            return;
        }
        try {
            const std::string body = extracted.get();
            // A chunked body declares no length up front; it is held to the
            // same limit once it has arrived.
            if (qint64(body.size()) > maxBodySize) {
                replyTooLarge(request, path);
                leave();
                return;
            }
            QByteArray reply;
            const bool ok = dataHandler_->setData(path, query, QByteArray::fromStdString(body), reply);
            replyText(request, ok ? status_codes::OK : status_codes::BadRequest, textUpToZero(reply),
                      "application/json");
        } catch (...) {
            replyText(request, status_codes::BadRequest, std::string(), "application/json");
        }
        leave();
    });
}

void handler::onDelete(http_request request)
{
    if (!enter()) {
        replyUnavailable(request);
        return;
    }
    try {
        queryMap(request);
        std::string text = request.to_string();
        const std::string line = text + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        replyText(request, status_codes::OK, std::move(text), "text/plain");
    } catch (...) {
        replyInternalError(request);
    }
    leave();
}

void setHttpThreadCount(int threads)
{
    try {
        crossplat::threadpool::initialize_with_threads(size_t(threads));
    } catch (...) {
        // The pool already exists; it keeps its size.
    }
}

bool openHttpListener(const QString& address, ImageFetch imageFetch)
{
    std::string message;
    try {
        const uri parsed(address.toStdString());
        const uri listenAt = uri_builder(parsed).to_uri();
        currentHandler.reset();
        currentHandler = std::make_unique<handler>(QString::fromStdString(listenAt.to_string()),
                                                   std::move(imageFetch));
        currentHandler->open();
        message = "Listening for requests at: " + listenAt.to_string() + "\n";
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fflush(stdout);
        return true;
    } catch (const http_exception& e) {
        message = e.what();
    } catch (const uri_exception& e) {
        message = e.what();
    } catch (const std::exception& e) {
        message = "Unkown error";
        logMessage(QString("Error: handler::open - %1").arg(QString::fromLocal8Bit(e.what())), 0);
    } catch (...) {
        message = "Unkown error";
    }
    message += "\n";
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fflush(stdout);
    currentHandler.reset();
    return false;
}

void closeHttpListener()
{
    if (!currentHandler) {
        return;
    }
    try {
        currentHandler->close();
    } catch (...) {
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
