/*
 * Accepts TCP clients, checks their hello and then exchanges framed CBOR messages with them: topic
 * subscriptions, custom requests and stored JSON messages. Parameters are loaded first, init()
 * turns some of them into limits, and listen() opens the port. Each connection lives in clients_
 * under a numeric id, and input runs from readClient() through the decoder to handleFirstMessage()
 * or handleClientMessage(). Output to ready clients goes through sendTo(), which refuses those
 * that are closing. A connection ends in two phases: it is marked as closing, and a queued
 * clientClosed() later removes it.
 */
#include "zor/rpc/server.h"

#include "configfile.h"
#include "zor/rpc/protocol.h"

#include <QCborArray>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace zor {
namespace rpc {

namespace proto = zor::rpc::protocol;

namespace {

// One list for the whole process: a change affects later readParameters() calls of every Server.
QStringList& searchPath()
{
    static QStringList directories{QStringLiteral("/etc/kestro")};
    return directories;
}

// "~/Network/port" and "Network/port" name the same parameter.
QString parameterKey(const QString& name)
{
    QString key = name;
    if (key.startsWith(QLatin1String("~/"))) {
        key.remove(0, 2);
    }
    return key;
}

bool isLoopback(const QHostAddress& address)
{
    if (address.isLoopback()) {
        return true;
    }
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);  // also maps ::ffff:a.b.c.d
    return isV4 && (v4 >> 24) == 127;
}

} // namespace

// Owned by clients_ through a unique_ptr. The socket is not freed along with it; clientClosed() or
// the destructor of Server does that.
struct Server::Client
{
    quint64 id = 0;
    QTcpSocket* socket = nullptr;
    proto::FrameDecoder decoder;
    ClientInfo info;
    QString peer;          // "address:port" for log lines
    bool ready = false;    // handshake done
    bool closing = false;  // being closed; ignore further input
    // Set at the first dropped frame and cleared by the next successful send, so a slow client
    // causes one log line per congestion and not one per frame.
    bool overflowLogged = false;
    QSet<QString> topics;

    explicit Client(quint32 maxFrameSize) : decoder(maxFrameSize) {}
};

Server::Server(QObject* parent)
    : QObject(parent), tcpServer_(new QTcpServer(this)), maxFrameSize_(proto::DefaultMaxFrameSize)
{
    // Lets ClientInfo travel as an argument of queued signal connections.
    qRegisterMetaType<zor::rpc::ClientInfo>("zor::rpc::ClientInfo");
    connect(tcpServer_, &QTcpServer::newConnection, this, &Server::on_tcpServer_newConnection);
}

Server::~Server()
{
    for (auto& entry : clients_) {
        QTcpSocket* socket = entry.second->socket;
        // Cut the signals first, since abort() would otherwise call back into a Server that is
        // being destroyed. As a result, no clientGone() or clientDisconnected() is issued for
        // these clients.
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
    clients_.clear();
}

QStringList Server::parameterSearchPath()
{
    return searchPath();
}

void Server::setParameterSearchPath(const QStringList& directories)
{
    searchPath() = directories;
}

// The user file is read second, so its values replace those of the default file. The result tells
// whether the default file was read; a missing or unreadable user file does not change it, and a
// missing default file does not keep the user file from being read.
bool Server::readParameters(const QString& defaultFile, const QString& userFile)
{
    auto locate = [](const QString& file) -> QString {
        // A name with a slash is used as it stands. A bare name is looked up in the current
        // directory and then along the search path, where the first hit wins.
        if (file.contains(QLatin1Char('/'))) {
            return QFileInfo::exists(file) ? file : QString();
        }
        if (QFileInfo::exists(QDir::current().filePath(file))) {
            return QDir::current().filePath(file);
        }
        for (const QString& directory : searchPath()) {
            const QString path = QDir(directory).filePath(file);
            if (QFileInfo::exists(path)) {
                return path;
            }
        }
        return QString();
    };
    auto readInto = [this](const QString& path) {
        ConfigFile file;
        if (!file.read(path)) {
            emit log(QStringLiteral("Error: zor::rpc::Server::readParameters - cannot read %1")
                         .arg(path),
                     0);
            return false;
        }
        for (auto it = file.values.cbegin(); it != file.values.cend(); ++it) {
            parameters_.insert(it.key(), it.value());
        }
        emit log(QStringLiteral("Parameters read from %1").arg(QFileInfo(path).absoluteFilePath()),
                 1);
        return true;
    };

    bool ok = false;
    const QString defaultPath = locate(defaultFile);
    if (defaultPath.isEmpty()) {
        emit log(QStringLiteral("Error: zor::rpc::Server::readParameters - %1 not found; "
                                "using built-in defaults")
                     .arg(defaultFile),
                 0);
    } else {
        ok = readInto(defaultPath);
    }
    if (!userFile.isEmpty()) {
        const QString userPath = locate(userFile);
        if (userPath.isEmpty()) {
            emit log(QStringLiteral("No user parameter file %1").arg(userFile), 2);
        } else {
            readInto(userPath);
        }
    }
    return ok;
}

// Call this once the parameters are loaded and before listen(): a client's decoder gets the frame
// limit when it connects, so a later change does not reach existing connections.
bool Server::init()
{
    bool ok = true;
    auto readNumber = [this, &ok](const char* name, qint64 fallback, qint64 minimum) {
        const QVariant value = getParameter(QLatin1String(name));
        if (!value.isValid()) {
            return fallback;
        }
        bool isNumber = false;
        const qint64 number = value.toString().trimmed().toLongLong(&isNumber);
        // A parameter that is present but empty also ends up here, because an empty string is not
        // a number. The fallback is used, the remaining parameters are still read, and init()
        // returns false.
        if (!isNumber || number < minimum) {
            emit log(QStringLiteral("Error: zor::rpc::Server::init - %1 = \"%2\" is not a number "
                                    "of at least %3; using %4")
                         .arg(QLatin1String(name), value.toString())
                         .arg(minimum)
                         .arg(fallback),
                     0);
            ok = false;
            return fallback;
        }
        return number;
    };
    // Capped before the cast, so 5000000000 becomes 4294967295 instead of wrapping to a small
    // number.
    maxFrameSize_ = quint32(qMin<qint64>(
        readNumber("~/Network/maxframesize", proto::DefaultMaxFrameSize, 64), 0xFFFFFFFFll));
    // Zero is allowed: droppable frames then go out just when nothing is waiting in the socket.
    maxPendingBytes_ = readNumber("~/Network/maxpendingbytes", 4 * 1024 * 1024, 0);
    helloTimeoutMs_ = int(qMin<qint64>(readNumber("~/Network/hellotimeout", 5000, 1), 3600000));
    return ok;
}

QVariant Server::getParameter(const QString& name, const QVariant& defaultValue) const
{
    const auto it = parameters_.constFind(parameterKey(name));
    if (it == parameters_.constEnd()) {
        return defaultValue;
    }
    // A parameter set to an empty string still counts as present, so the default is not used for
    // it.
    return QVariant(it.value());
}

void Server::setParameter(const QString& name, const QString& value)
{
    parameters_.insert(parameterKey(name), value);
}

// Takes effect at the next listen(), which also checks the range.
void Server::setPort(int port)
{
    port_ = port;
}

bool Server::listen(bool blocking)
{
    // With the server already listening this returns at once, even when blocking is requested.
    if (tcpServer_->isListening()) {
        return true;
    }
    const QString addressText =
        getParameter(QStringLiteral("~/Network/address"), QString()).toString().trimmed();
    QHostAddress address(QHostAddress::Any);
    if (!addressText.isEmpty() && !address.setAddress(addressText)) {
        emit log(QStringLiteral("Error: zor::rpc::Server::listen - \"%1\" is not an address")
                     .arg(addressText),
                 0);
        return false;
    }
    // The range is tested before the cast, since 65536 would otherwise turn into 0. Port 0 itself
    // is valid and lets the system choose a free port, which is why the log line below asks for
    // the actual one.
    if (port_ < 0 || port_ > 65535 || !tcpServer_->listen(address, quint16(port_))) {
        emit log(QStringLiteral("Error: zor::rpc::Server::listen - cannot listen on %1:%2: %3")
                     .arg(address.toString())
                     .arg(port_)
                     .arg(tcpServer_->errorString()),
                 0);
        return false;
    }
    emit log(QStringLiteral("Listening on %1:%2")
                 .arg(address.toString())
                 .arg(tcpServer_->serverPort()),
             1);
    emit listening();
    if (blocking) {
        QEventLoop loop;
        connect(this, &Server::closed, &loop, &QEventLoop::quit);
        // The nested loop keeps serving connections and timers until closed() is emitted.
        loop.exec();
    }
    return true;
}

bool Server::isListening() const
{
    return tcpServer_->isListening();
}

quint16 Server::serverPort() const
{
    return tcpServer_->serverPort();
}

void Server::close()
{
    // A repeated call ends here, so closed() is emitted once for each successful listen().
    if (!tcpServer_->isListening()) {
        return;
    }
    tcpServer_->close();
    for (auto& entry : clients_) {
        // Mark before aborting, so that nothing more is read from or sent to this client. abort()
        // reports the disconnection right away, but clientClosed() is queued; a direct call would
        // erase from clients_ in the middle of this loop.
        entry.second->closing = true;
        entry.second->socket->abort();
    }
    emit log(QStringLiteral("Server closed"), 1);
    emit closed();
}

void Server::exit()
{
    if (exiting_) {
        return;
    }
    // Set before close(), so that a slot of closed() calling exit() again does not emit finished()
    // twice. finished() is emitted even if the server never listened.
    exiting_ = true;
    close();
    emit finished();
}

void Server::registerCustomRequestHandler(const QSharedPointer<CustomRequestHandlerBase>& handler)
{
    customRequestHandler_ = handler;
}

bool Server::disconnectClient(const QHostAddress& address, quint16 port)
{
    for (auto& entry : clients_) {
        Client* client = entry.second.get();
        if (client->ready && !client->closing && client->info.address == address
            && client->info.port == int(port)) {
            client->closing = true;
            // Unlike the abort() in dropClient(), this lets data already written go out before the
            // connection ends.
            client->socket->disconnectFromHost();
            return true;
        }
    }
    return false;
}

QList<ClientInfo> Server::connectedClients() const
{
    QList<ClientInfo> list;
    for (const auto& entry : clients_) {
        // Clients that are closing stay in this list until clientClosed() removes them, whereas
        // subscriberCount() leaves them out.
        if (entry.second->ready) {
            list.append(entry.second->info);
        }
    }
    return list;
}

bool Server::set_json_message_with_data(int number, const QByteArray& json, const QByteArray& data)
{
    QString notJson;
    if (!proto::isJsonText(json, &notJson)) {
        emit log(QStringLiteral("Error: zor::rpc::Server::set_json_message_with_data - message %1 "
                                "is not JSON (%2); not published")
                     .arg(number)
                     .arg(notJson),
                 0);
        // The frame stored earlier under this number stays in place and is still sent to new
        // clients.
        return false;
    }
    const QByteArray frame = proto::encodeFrame(proto::jsonMessage(number, json, data));
    // Keeps the latest frame for each number. Clients still in the handshake are skipped by the
    // loop below and get it from handleFirstMessage().
    jsonMessageFrames_.insert(number, frame);
    int reached = 0;
    for (auto& entry : clients_) {
        if (sendTo(entry.first, frame)) {
            ++reached;
        }
    }
    emit log(QStringLiteral("Published JSON message %1 (%2 bytes) to %3 clients")
                 .arg(number)
                 .arg(json.size())
                 .arg(reached),
             1);
    return true;
}

void Server::customHandler(const QByteArray& request, QByteArray& reply)
{
    // With no handler registered the reply stays empty, but the client is still answered.
    if (customRequestHandler_) {
        customRequestHandler_->handle(request, reply);
    }
}

void Server::handleMessage(quint64 clientId, const QString& type, const QCborMap&)
{
    emit log(QStringLiteral("Ignoring message \"%1\" of client %2").arg(type).arg(clientId), 2);
}

void Server::clientReady(quint64) {}

// By now the id has left clients_, so sendTo() fails and clientInfo() returns an empty record.
void Server::clientGone(quint64) {}

// Runs after the topic sets have changed, so subscriberCount() already gives the new number.
void Server::subscriptionsChanged(const QString&) {}

// True means that the frame was handed to the socket, not that the client received it. Frames that
// are not droppable are queued however much is already pending.
bool Server::sendTo(quint64 clientId, const QByteArray& frame, bool droppable)
{
    const auto it = clients_.find(clientId);
    if (it == clients_.end()) {
        return false;
    }
    Client* client = it->second.get();
    if (!client->ready || client->closing) {
        return false;
    }
    // The backlog is compared before writing, so it can exceed the limit by the size of one frame.
    if (droppable && client->socket->bytesToWrite() > maxPendingBytes_) {
        if (!client->overflowLogged) {
            client->overflowLogged = true;
            emit log(QStringLiteral("Client %1 does not keep up; dropping its data")
                         .arg(describe(client)),
                     1);
        }
        return false;
    }
    client->overflowLogged = false;
    client->socket->write(frame);
    return true;
}

int Server::publish(const QString& topic, const QByteArray& frame)
{
    int reached = 0;
    for (auto& entry : clients_) {
        // An empty topic addresses all ready clients, whatever they subscribed to.
        if (topic.isEmpty() || entry.second->topics.contains(topic)) {
            if (sendTo(entry.first, frame, true)) {
                ++reached;
            }
        }
    }
    return reached;
}

int Server::subscriberCount(const QString& topic) const
{
    int count = 0;
    for (const auto& entry : clients_) {
        if (entry.second->ready && !entry.second->closing && entry.second->topics.contains(topic)) {
            ++count;
        }
    }
    return count;
}

ClientInfo Server::clientInfo(quint64 clientId) const
{
    const auto it = clients_.find(clientId);
    return it == clients_.end() ? ClientInfo() : it->second->info;
}

void Server::on_tcpServer_newConnection()
{
    // One newConnection signal may stand for several waiting sockets, so take them until none is
    // left.
    while (QTcpSocket* socket = tcpServer_->nextPendingConnection()) {
        auto client = std::make_unique<Client>(maxFrameSize_);
        const quint64 id = nextClientId_++;
        client->id = id;
        client->socket = socket;
        const QHostAddress peerAddress = socket->peerAddress();
        client->peer = QStringLiteral("%1:%2").arg(peerAddress.toString()).arg(socket->peerPort());
        // Loopback clients get a null address here, and disconnectClient() compares with this
        // value, not with 127.0.0.1.
        client->info = ClientInfo(isLoopback(peerAddress) ? QHostAddress() : peerAddress,
                                  socket->peerPort(), QString());
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The callbacks capture the id and look it up again, because the Client may be gone when
        // they run.
        connect(socket, &QTcpSocket::readyRead, this, [this, id] {
            const auto it = clients_.find(id);
            if (it != clients_.end()) {
                readClient(it->second.get());
            }
        });
        // Queued, so that a connection closed while its input is being read
        // goes away only after the reading is over.
        connect(socket, &QTcpSocket::disconnected, this, [this, id] { clientClosed(id); },
                Qt::QueuedConnection);
        // The socket is the context object, so the timer callback is dropped if the socket is
        // deleted first.
        QTimer::singleShot(helloTimeoutMs_, socket, [this, id] {
            const auto it = clients_.find(id);
            if (it != clients_.end() && !it->second->ready && !it->second->closing) {
                dropClient(it->second.get(), QStringLiteral("no hello within %1 ms")
                                                 .arg(helloTimeoutMs_));
            }
        });
        // Written straight to the socket, because sendTo() refuses clients that have not finished
        // the handshake.
        socket->write(proto::encodeFrame(
            proto::helloMessage(QStringLiteral("server"), QStringLiteral("zor_kestro_rpc"))));
        emit log(QStringLiteral("Connection from %1").arg(client->peer), 2);
        // Last step, since the move leaves `client` empty.
        clients_.emplace(id, std::move(client));
    }
}

void Server::readClient(Client* client)
{
    if (client->closing) {
        // Drain and discard, so that input of a closing client does not pile up.
        client->socket->readAll();
        return;
    }
    client->decoder.append(client->socket->readAll());
    QCborMap message;
    // Checked again for each frame: a handler may close this client or the whole server while
    // further frames are waiting in the decoder. An incomplete frame stays there until more bytes
    // arrive.
    while (!client->closing) {
        const auto result = client->decoder.next(&message);
        if (result == proto::FrameDecoder::Result::NeedMore) {
            break;
        }
        if (result == proto::FrameDecoder::Result::Error) {
            dropClient(client, client->decoder.errorString());
            break;
        }
        if (!client->ready) {
            handleFirstMessage(client, message);
        } else {
            handleClientMessage(client, message);
        }
    }
}

void Server::handleFirstMessage(Client* client, const QCborMap& message)
{
    QString error;
    if (!proto::checkHello(message, QStringLiteral("client"), &error)) {
        dropClient(client, error);
        return;
    }
    // Must come before the frames below, which sendTo() would otherwise refuse.
    client->ready = true;
    client->info.name = message.value(QStringLiteral("name")).toString();
    emit log(QStringLiteral("Client %1 connected").arg(describe(client)), 1);
    emit clientConnected(client->info);
    for (const QByteArray& frame : qAsConst(jsonMessageFrames_)) {
        sendTo(client->id, frame);
    }
    // Comes after the stored JSON frames, so anything sent from here reaches the client behind
    // them.
    clientReady(client->id);
}

void Server::handleClientMessage(Client* client, const QCborMap& message)
{
    const QString type = proto::messageType(message);
    if (type == QLatin1String(proto::type::Subscribe)) {
        const QString topic = message.value(QStringLiteral("topic")).toString();
        const bool on = message.value(QStringLiteral("on")).toBool();
        // Subscribing twice, or unsubscribing from an unknown topic, changes nothing and must not
        // trigger subscriptionsChanged().
        if (topic.isEmpty() || client->topics.contains(topic) == on) {
            return;
        }
        if (on) {
            client->topics.insert(topic);
        } else {
            client->topics.remove(topic);
        }
        emit log(QStringLiteral("Client %1 %2 %3")
                     .arg(describe(client), on ? QStringLiteral("subscribes to")
                                               : QStringLiteral("unsubscribes from"),
                          topic),
                 2);
        subscriptionsChanged(topic);
    } else if (type == QLatin1String(proto::type::Custom)) {
        QByteArray reply;
        customHandler(message.value(QStringLiteral("data")).toByteArray(), reply);
        QCborMap answer;
        answer.insert(QStringLiteral("t"), QString::fromLatin1(proto::type::Custom));
        // The id of the request is echoed, so that the client can match the answer to it.
        answer.insert(QStringLiteral("id"), message.value(QStringLiteral("id")));
        answer.insert(QStringLiteral("data"), reply);
        sendTo(client->id, proto::encodeFrame(answer));
    } else if (type == QLatin1String(proto::type::Hello)) {
        emit log(QStringLiteral("Client %1 said hello twice").arg(describe(client)), 2);
    } else {
        handleMessage(client->id, type, message);
    }
}

void Server::dropClient(Client* client, const QString& reason)
{
    emit log(QStringLiteral("Error: zor::rpc::Server::dropClient - closing the connection of "
                            "%1: %2")
                 .arg(describe(client), reason),
             0);
    // The Client object outlives this call, because its removal is queued; callers such as
    // readClient() may still look at `closing` afterwards. abort() discards unsent output.
    client->closing = true;
    client->socket->abort();
}

void Server::clientClosed(quint64 clientId)
{
    const auto it = clients_.find(clientId);
    if (it == clients_.end()) {
        return;
    }
    // Taken out of the map before the notifications, so that they no longer count this client,
    // while the local pointer keeps its data valid until the end of the function.
    std::unique_ptr<Client> client = std::move(it->second);
    clients_.erase(it);
    client->socket->deleteLater();
    const bool hadTopics = !client->topics.isEmpty();
    // A client that never finished the handshake was not announced by clientConnected(), so its
    // end is not announced either.
    if (client->ready) {
        emit log(QStringLiteral("Client %1 disconnected").arg(describe(client.get())), 1);
        clientGone(clientId);
        emit clientDisconnected(client->info);
        if (hadTopics) {
            for (const QString& topic : qAsConst(client->topics)) {
                subscriptionsChanged(topic);
            }
        }
    }
}

QString Server::describe(const Client* client) const
{
    // Before the hello arrives there is no name, so log lines fall back to address and port.
    if (client->info.name.isEmpty()) {
        return client->peer;
    }
    return QStringLiteral("%1 (%2)").arg(client->info.name, client->peer);
}

} // namespace rpc
} // namespace zor
