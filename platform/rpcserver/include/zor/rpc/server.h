#pragma once

#include "zor/rpc/clientinfo.h"
#include "zor/rpc/customrequesthandler.h"

#include <QByteArray>
#include <QCborMap>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <map>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace zor {
namespace rpc {

// Generic RPC server: accepts client connections over TCP, speaks the frame
// protocol with its handshake, answers custom requests, publishes JSON
// messages and topic data, and reads its parameters from configuration files.
// Lives on the thread that runs its event loop (normally the main thread).
class Server : public QObject
{
    Q_OBJECT
public:
    explicit Server(QObject* parent = nullptr);
    ~Server() override;

    // Reads the parameter files: the default file first, then the user file,
    // whose values override. A bare file name is looked up in the working
    // directory, then in each directory of parameterSearchPath(). False when
    // the default file is not found (the user file is optional).
    bool readParameters(const QString& defaultFile, const QString& userFile);

    // Applies the parameters read so far. Subclasses extend it.
    virtual bool init();

    // A parameter by name ("~/Network/port" is the key "port" of the group
    // "Network"); the default when it is absent. Values are texts.
    QVariant getParameter(const QString& name, const QVariant& defaultValue = QVariant()) const;
    void setParameter(const QString& name, const QString& value);

    // Directories searched after the working directory (default /etc/kestro).
    static QStringList parameterSearchPath();
    static void setParameterSearchPath(const QStringList& directories);

    void setPort(int port);
    int port() const { return port_; }

    // Starts listening on the port (on the address of "~/Network/address",
    // all addresses by default) and emits listening(). With blocking true it
    // then runs a local event loop until the server is closed.
    bool listen(bool blocking = false);
    bool isListening() const;
    // The port actually listened on (useful with port 0).
    quint16 serverPort() const;

    // Stops listening, closes every client connection and emits closed().
    void close();

    void registerCustomRequestHandler(const QSharedPointer<CustomRequestHandlerBase>& handler);

    // Closes the connection of the client with this address and port (as
    // reported in its ClientInfo); clientDisconnected() follows. False when
    // there is no such client.
    bool disconnectClient(const QHostAddress& address, quint16 port);

    QList<ClientInfo> connectedClients() const;

    // Publishes a JSON message to every connected client and keeps it for
    // clients that connect later (a later message with the same number
    // replaces it). False, and nothing published, when json is not a JSON text.
    bool set_json_message_with_data(int number, const QByteArray& json, const QByteArray& data);

signals:
    void listening();
    void closed();
    void finished();
    void clientConnected(const zor::rpc::ClientInfo& info);
    void clientDisconnected(const zor::rpc::ClientInfo& info);
    // Log lines of the server; calling it from code emits it.
    void log(const QString& message, int level);
    void logLevelChanged(int level);

public slots:
    // Closes the server if it still listens and emits finished() once.
    void exit();

protected:
    // Answers a custom request through the registered handler; an empty
    // reply without one.
    virtual void customHandler(const QByteArray& request, QByteArray& reply);

    // Messages after the handshake that the generic server does not know.
    virtual void handleMessage(quint64 clientId, const QString& type, const QCborMap& message);
    // A client finished its handshake (after clientConnected()).
    virtual void clientReady(quint64 clientId);
    // A client's connection ended (before clientDisconnected()).
    virtual void clientGone(quint64 clientId);
    // A client subscribed to or unsubscribed from a topic.
    virtual void subscriptionsChanged(const QString& topic);

    // Sends a frame to one ready client. With droppable true the frame is
    // dropped when too much is already waiting for that client.
    bool sendTo(quint64 clientId, const QByteArray& frame, bool droppable = false);
    // Sends a droppable frame to every ready client subscribed to topic, or to
    // every ready client when topic is empty. Returns the number reached.
    int publish(const QString& topic, const QByteArray& frame);
    int subscriberCount(const QString& topic) const;
    ClientInfo clientInfo(quint64 clientId) const;

private slots:
    void on_tcpServer_newConnection();

private:
    struct Client;

    void readClient(Client* client);
    void handleFirstMessage(Client* client, const QCborMap& message);
    void handleClientMessage(Client* client, const QCborMap& message);
    void dropClient(Client* client, const QString& reason);
    void clientClosed(quint64 clientId);
    QString describe(const Client* client) const;

    QTcpServer* tcpServer_ = nullptr;
    int port_ = 12080;
    QMap<QString, QString> parameters_;
    quint32 maxFrameSize_;
    qint64 maxPendingBytes_ = 4 * 1024 * 1024;
    int helloTimeoutMs_ = 5000;
    QSharedPointer<CustomRequestHandlerBase> customRequestHandler_;
    std::map<quint64, std::unique_ptr<Client>> clients_;
    quint64 nextClientId_ = 1;
    QMap<int, QByteArray> jsonMessageFrames_;
    bool exiting_ = false;
};

} // namespace rpc
} // namespace zor
