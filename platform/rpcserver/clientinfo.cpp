/*
 * A value type for a client's address, port and name; the copy operations carry these members and
 * leave the QObject base alone.
 */
#include "zor/rpc/clientinfo.h"

#include <QHash>

namespace zor {
namespace rpc {

ClientInfo::ClientInfo() = default;

ClientInfo::ClientInfo(const QHostAddress& address, int port, const QString& name)
    : QObject(), address(address), port(port), name(name)
{
}

ClientInfo::ClientInfo(const ClientInfo& other)
    : QObject(), address(other.address), port(other.port), name(other.name)
{
}

ClientInfo& ClientInfo::operator=(const ClientInfo& other)
{
    address = other.address;
    port = other.port;
    name = other.name;
    return *this;
}

ClientInfo::~ClientInfo() = default;

bool ClientInfo::operator==(const ClientInfo& other) const
{
    return address == other.address && port == other.port;
}

// Hashes just the fields operator== compares; including name could give equal values different
// hashes.
uint qHash(const ClientInfo& info, uint seed)
{
    return ::qHash(info.address, seed) ^ ::qHash(info.port, seed);
}

} // namespace rpc
} // namespace zor
