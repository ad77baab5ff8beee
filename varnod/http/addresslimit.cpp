/*
 * Keeps a connection count per client key under one mutex: a caller derives the key with keyOf(),
 * and each successful tryEnter() needs one leave().
 */
#include "addresslimit.h"

#include <arpa/inet.h>

#include <cstring>

AddressLimit::AddressLimit(int cap)
    : cap(cap)
{
}

std::string AddressLimit::keyOf(const std::string& address)
{
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
        return address;
    }
    static const unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char text[INET6_ADDRSTRLEN] = {};
    if (std::memcmp(v6.s6_addr, mappedPrefix, sizeof mappedPrefix) == 0) {
        ::inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
        return text;
    }
    // Clears the host half, so 2001:db8:0:1::7 becomes "2001:db8:0:1::/64".
    std::memset(v6.s6_addr + 8, 0, 8);
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

bool AddressLimit::tryEnter(const std::string& key)
{
    std::lock_guard<std::mutex> locker(mutex);
    // Creates a missing key at 0. A refusal needs a count of at least 1, so it leaves no empty
    // entry behind.
    int& count = open[key];
    if (cap > 0 && count >= cap) {
        return false;
    }
    ++count;
    refused.erase(key);
    return true;
}

void AddressLimit::leave(const std::string& key)
{
    std::lock_guard<std::mutex> locker(mutex);
    const auto found = open.find(key);
    if (found != open.end() && --found->second <= 0) {
        open.erase(found);
    }
}

bool AddressLimit::firstRefusal(const std::string& key)
{
    std::lock_guard<std::mutex> locker(mutex);
    return refused.insert(key).second;
}
