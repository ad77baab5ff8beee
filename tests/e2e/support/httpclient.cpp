#include "httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one TCP descriptor and closes it on scope exit; copying is disabled because two owners
// would close it twice. A failed socket() leaves fd negative, which connectTo() reports as false.
class Socket
{
public:
    Socket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connectTo(int port)
    {
        if (fd < 0) {
            return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

    bool sendAll(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send() may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the server into an error return; otherwise SIGPIPE could end
            // the test program.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += size_t(n);
        }
        return true;
    }

    // Appends what arrives within waitMs to data. Returns false on close,
    // error or time-out.
    bool receiveSome(std::string& data, int waitMs)
    {
        pollfd p{fd, POLLIN, 0};
        // A negative time-out would make poll() wait without limit, so it is raised to 0.
        if (::poll(&p, 1, std::max(waitMs, 0)) <= 0) {
            return false;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        data.append(buffer, size_t(n));
        return true;
    }

    int fd;
};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Decodes a chunked body. Returns false while it is incomplete.
bool dechunk(const std::string& data, std::string& body)
{
    // Decoding restarts from the first chunk on each call, so output of an earlier, incomplete
    // attempt must go.
    body.clear();
    size_t pos = 0;
    while (true) {
        const size_t lineEnd = data.find("\r\n", pos);
        if (lineEnd == std::string::npos) {
            return false;
        }
        // strtoul() stops at the first character that is not a hex digit, so an extension is
        // ignored: "1a;x=y" gives 26.
        const unsigned long size = std::strtoul(data.substr(pos, lineEnd - pos).c_str(), nullptr, 16);
        pos = lineEnd + 2;
        if (size == 0) {
            return true;
        }
        // The 2 is the line end after the chunk data. For "5\r\nhello\r\n", pos is 3 after the
        // size line, so 3 + 5 + 2 = 10 bytes are needed and the next size line starts at 10.
        if (data.size() < pos + size + 2) {
            return false;
        }
        body.append(data, pos, size);
        pos += size + 2;
    }
}

// Parses what arrived so far. True when the reply is complete (or the
// connection ended, closed says so).
bool parseReply(const std::string& raw, bool closed, const std::string& method, HttpReply& reply)
{
    const size_t headerEnd = raw.find("\r\n\r\n");
    if (headerEnd == std::string::npos) {
        return false;
    }
    reply.headers.clear();
    size_t lineStart = 0;
    bool first = true;
    int status = 0;
    while (lineStart < headerEnd) {
        // Always found: headerEnd itself points at a line end, and lineStart is before it.
        size_t lineEnd = raw.find("\r\n", lineStart);
        const std::string line = raw.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            first = false;
            const size_t space = line.find(' ');
            if (line.compare(0, 5, "HTTP/") != 0 || space == std::string::npos) {
                return false;
            }
            status = std::atoi(line.c_str() + space + 1);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // A repeated header keeps its last value.
            reply.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
        }
    }
    const std::string rest = raw.substr(headerEnd + 4);
    bool complete = false;
    const auto encoding = reply.headers.find("transfer-encoding");
    const auto length = reply.headers.find("content-length");
    // These replies carry no body even if they have a Content-Length; waiting for one would last
    // until the time-out.
    if (method == "HEAD" || status == 204 || status == 304) {
        reply.body.clear();
        complete = true;
    } else if (encoding != reply.headers.end() && lower(encoding->second).find("chunked") != std::string::npos) {
        complete = dechunk(rest, reply.body);
    } else if (length != reply.headers.end()) {
        const size_t expected = size_t(std::strtoull(length->second.c_str(), nullptr, 10));
        complete = rest.size() >= expected;
        // Bytes beyond the stated length are left out of body.
        reply.body = rest.substr(0, expected);
    } else {
        reply.body = rest;
        // With neither chunks nor a length, the end of the connection marks the end of the body.
        complete = closed;
    }
    if (!complete) {
        return false;
    }
    // Set only for a complete reply, so status 0 tells a cut-off one apart.
    reply.status = status;
    const auto type = reply.headers.find("content-type");
    reply.contentType = type == reply.headers.end() ? std::string() : type->second;
    return true;
}

int remainingMs(Clock::time_point deadline)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

} // namespace

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body, const std::vector<std::string>& extraHeaders,
                      int timeoutMs)
{
    HttpReply reply;
    Socket socket;
    if (!socket.connectTo(port)) {
        return reply;
    }
    // The daemon's own address is the Host, unless the test names another.
    bool hostGiven = false;
    std::string headers;
    for (const std::string& header : extraHeaders) {
        // The comparison ignores case, so "host:" replaces the default Host header too.
        hostGiven = hostGiven || strncasecmp(header.c_str(), "Host:", 5) == 0;
        headers += header + "\r\n";
    }
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    if (!hostGiven) {
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    request += "Connection: close\r\n" + headers;
    // PUT and POST state a length even for an empty body, as "Content-Length: 0".
    if (!body.empty() || method == "PUT" || method == "POST") {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    if (!socket.sendAll(request)) {
        return reply;
    }
    // Counts from the end of sending and covers the whole reply, not each read.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string raw;
    while (true) {
        const int left = remainingMs(deadline);
        if (left <= 0) {
            break;
        }
        const bool more = socket.receiveSome(raw, left);
        // A fresh object per round keeps fields of a half-parsed reply out of the result.
        HttpReply parsed;
        if (parseReply(raw, !more, method, parsed)) {
            reply = parsed;
            break;
        }
        if (!more) {
            break;
        }
    }
    // Also filled when no complete reply came, so a test can look at what did arrive.
    reply.raw = raw;
    return reply;
}

std::string rawExchange(int port, const std::string& bytes, int timeoutMs)
{
    Socket socket;
    if (!socket.connectTo(port)) {
        return std::string();
    }
    std::string data;
    if (!socket.sendAll(bytes)) {
        // The server may already have answered and closed; collect that.
        socket.receiveSome(data, 100);
        return data;
    }
    // One deadline for the whole reading phase; arriving data does not extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (remainingMs(deadline) > 0 && socket.receiveSome(data, remainingMs(deadline))) {
    }
    return data;
}

bool sendAndDisconnect(int port, const std::string& bytes)
{
    Socket socket;
    if (!socket.connectTo(port)) {
        return false;
    }
    // The result is ignored: the server may close before it has taken all the bytes, and true only
    // says that the connection was made.
    socket.sendAll(bytes);
    return true;
}

int freeLoopbackPort()
{
    Socket socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose; getsockname() then reads the choice. The socket closes on
    // return, which frees the port for the daemon, and a result of 0 means failure.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return 0;
    }
    socklen_t size = sizeof address;
    if (::getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool waitForPort(int port, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        {
            // A new socket for each try, closed before the sleep. With timeoutMs 0 there is one
            // try and no sleep, which launch() uses to do its own waiting.
            Socket socket;
            if (socket.connectTo(port)) {
                return true;
            }
        }
        if (remainingMs(deadline) <= 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace e2e
