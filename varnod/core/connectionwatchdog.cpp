/*
 * Finds the daemon's accepted connections through its own descriptor table and shuts down those
 * whose count of sent bytes has stood still for too long. A background thread calls scan() once
 * per interval until the destructor sets the stop flag and wakes it. Between scans, watched
 * remembers for each descriptor the socket's inode, the byte count and when that count last
 * changed, so each scan needs only the kernel's current figures.
 */
#include "connectionwatchdog.h"

#include "log.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <set>

using zor::kestro::daemons::logMessage;

namespace {

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int portOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    // No valid port equals -1, so sockets of other families, such as Unix ones, fail the
    // comparison in isAcceptedOn().
    return -1;
}

QString hostOf(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    }
    return QString::fromLatin1(text);
}

// True when fd is a TCP connection accepted on port (not the listening socket
// itself, not a connection varnod opened).
bool isAcceptedOn(int fd, int port)
{
    // An accepted connection has the listener's port as its local port, whereas one opened by the
    // daemon normally has another.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || portOf(local) != port) {
        return false;
    }
    int listening = 0;
    length = sizeof listening;
    int type = 0;
    socklen_t typeLength = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening == 0
           && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM;
}

} // namespace

// The thread is the last member declared and so the last initialised; run() may use the mutex, the
// condition variable and the flag at once.
ConnectionWatchdog::ConnectionWatchdog(int port, std::chrono::milliseconds limit, std::chrono::milliseconds interval)
    : port(port)
    , limit(limit)
    , interval(interval)
    , thread([this] { run(); })
{
}

ConnectionWatchdog::~ConnectionWatchdog()
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void ConnectionWatchdog::run()
{
    std::unique_lock<std::mutex> locker(mutex);
    // A timeout with the flag unset gives false and leads to a scan; a stop ends the wait early.
    // The lock is dropped during the scan so that the destructor can set the flag meanwhile,
    // though its join still waits for the scan to end.
    while (!wake.wait_for(locker, interval, [this] { return stopping; })) {
        locker.unlock();
        scan(steadyMs());
        locker.lock();
    }
}

int ConnectionWatchdog::scan(qint64 nowMs)
{
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (!descriptors) {
        return 0;
    }
    std::set<int> present;
    int closed = 0;
    while (const dirent* entry = ::readdir(descriptors)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        // Skips "." and ".." as non-numbers, and the descriptor that this very listing has open.
        if (end == entry->d_name || *end != '\0' || number == ::dirfd(descriptors)) {
            continue;
        }
        const int fd = int(number);
        struct stat status;
        if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode) || !isAcceptedOn(fd, port)) {
            continue;
        }
        tcp_info info{};
        socklen_t length = sizeof info;
        // The kernel reports how much of the structure it filled; one that does not know the sent
        // bytes returns a shorter length, and the connection is left alone.
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
            || length < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) {
            continue;
        }
        present.insert(fd);
        Watched& connection = watched[fd];
        // A new entry has inode 0 and so normally starts its quiet time here, as does a reused
        // descriptor number. With a limit of 30000 ms and quietSince 1000, a scan at 31000 still
        // spares the connection and one at 31001 shuts it down.
        if (connection.inode != status.st_ino || info.tcpi_bytes_sent < connection.sent) {
            connection = Watched{status.st_ino, nowMs, info.tcpi_bytes_sent};
        } else if (info.tcpi_bytes_sent != connection.sent) {
            connection.quietSince = nowMs;
            connection.sent = info.tcpi_bytes_sent;
        } else if (nowMs - connection.quietSince > limit.count()) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            // Shut down, not closed: the library still owns the descriptor
            // and sees its connection end.
            ::shutdown(fd, SHUT_RDWR);
            ++closed;
            logMessage(QString("Closed a connection from %1 that sent no complete request within %2 s")
                           .arg(hostOf(peer))
                           .arg(limit.count() / 1000.0),
                       1);
            connection.quietSince = nowMs; // once is enough
        }
    }
    ::closedir(descriptors);
    // Forgets descriptors not seen in this scan; erase() returns the next entry, so the loop goes
    // on from a valid iterator.
    for (auto it = watched.begin(); it != watched.end();) {
        it = present.count(it->first) ? std::next(it) : watched.erase(it);
    }
    return closed;
}
