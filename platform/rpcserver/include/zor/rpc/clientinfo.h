#pragma once

#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace zor {
namespace rpc {

// Describes one client connection: the peer's address, its port and the name
// the client gave in its hello. A client on the same machine (loopback
// address) is reported with a null address and its port, so that receivers
// can tell local clients from remote ones. A default-constructed value has a
// null address, port -1 and an empty name.
//
// A QObject that is copied as a value: a copy carries the three members and
// has no parent, connections or children.
class ClientInfo : public QObject
{
    Q_OBJECT
public:
    ClientInfo();
    ClientInfo(const QHostAddress& address, int port, const QString& name);
    ClientInfo(const ClientInfo& other);
    ClientInfo& operator=(const ClientInfo& other);
    ~ClientInfo() override;

    // Two values describe the same client when address and port are equal;
    // the name is not compared.
    bool operator==(const ClientInfo& other) const;
    bool operator!=(const ClientInfo& other) const { return !(*this == other); }

    QHostAddress address;
    int port = -1;
    QString name;
};

uint qHash(const ClientInfo& info, uint seed = 0);

} // namespace rpc
} // namespace zor

Q_DECLARE_METATYPE(zor::rpc::ClientInfo)
