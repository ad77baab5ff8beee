#pragma once
// Counts the open connections of each client address and refuses one more
// beyond a cap, so that a single client cannot take every file descriptor.
// IPv6 clients are counted by their /64 network: one host owns a whole /64
// and can pick any address in it.

#include <QString>

#include <map>
#include <mutex>
#include <set>
#include <string>

class AddressLimit
{
public:
    // cap: connections per address; 0: no cap.
    explicit AddressLimit(int cap);

    // The key a client address is counted under: an IPv4 address as it is,
    // an IPv6 address as its /64 network ("2001:db8:0:1::/64"), an IPv4
    // address mapped into IPv6 as the IPv4 address.
    static std::string keyOf(const std::string& address);

    // Counts one more connection of the key; false (and nothing counted)
    // when the key already has cap connections.
    bool tryEnter(const std::string& key);
    void leave(const std::string& key);

    // True the first time a key is refused since it last had room: callers
    // log a refusal once, not once per connection.
    bool firstRefusal(const std::string& key);

private:
    const int cap;
    std::mutex mutex;
    std::map<std::string, int> open;   // guarded by mutex
    std::set<std::string> refused;     // guarded by mutex
};
