#pragma once
// Helpers shared by the benchmark load generators: what a process costs
// (CPU time through platform/bench/cpu.h, memory from /proc), and their
// plain TCP connections.

#include "cpu.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

// utime + stime of a process in milliseconds, or -1 when it cannot be read
// (the process is gone).
inline double processCpuMs(int pid)
{
    const double seconds = processCpuSeconds(pid);
    return seconds < 0.0 ? -1.0 : seconds * 1000.0;
}

// VmRSS of a process in kB, or -1.
inline long residentKb(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Splits the value of --target, HOST:PORT; the port is 0 when it is missing.
inline void parseTarget(const std::string& value, std::string* host, int* port)
{
    const size_t colon = value.rfind(':');
    *host = value.substr(0, colon);
    *port = colon == std::string::npos ? 0 : std::atoi(value.c_str() + colon + 1);
}

// A blocking TCP connection to an IPv4 address with Nagle's delay off, or -1.
inline int connectTo(const std::string& host, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1
        || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

} // namespace bench
