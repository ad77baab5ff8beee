// Hostile and careless HTTP clients against varnod on raw sockets: huge
// declared bodies, huge request lines and headers, pipelining, many idle
// connections and clients that vanish mid-reply. After each the daemon must
// still answer, and its memory must stay bounded.

#include "e2e.h"

#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A connected loopback socket, closed on destruction.
struct Connection
{
    int fd = -1;
    explicit Connection(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Connection()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool send(const std::string& bytes) const
    {
        return fd >= 0 && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
};

// Resident memory of a process in kB, -1 when unknown.
// The bound on varnod's resident memory after the hostile clients. Built with
// AddressSanitizer the daemon also keeps freed memory in quarantine (up to
// 256 MB) and its shadow memory is resident, so the bound grows by that much.
// Built with ThreadSanitizer it starts near 100 MB (runtime and shadow of the
// libraries) and every byte the daemon touches has several bytes of shadow.
#if defined(__SANITIZE_ADDRESS__)
constexpr long memoryBoundKb = (100 + 256) * 1024;
#elif defined(__SANITIZE_THREAD__)
constexpr long memoryBoundKb = (100 + 100) * 1024;
#else
constexpr long memoryBoundKb = 100 * 1024;
#endif

long residentKb(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QRegularExpressionMatch match =
        QRegularExpression("VmRSS:\\s*(\\d+) kB").match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

int statusOf(const std::string& answer)
{
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

class BadInput : public ::testing::Test
{
protected:
    e2e::VarnodProcess varnod;

    void expectStillServing(const std::string& what)
    {
        const e2e::HttpReply reply = varnod.get("/data/userrole");
        EXPECT_EQ(reply.status, 200) << "after " << what;
        EXPECT_NE(reply.body.find("\"role\""), std::string::npos) << "after " << what;
    }
};

TEST_F(BadInput, DeclaredBodiesAboveTheLimitAreRefusedUnread)
{
    ASSERT_TRUE(varnod.start());
    const long before = residentKb(varnod.pid());
    ASSERT_GT(before, 0);

    // 1 GB declared under the default limit: 413 at once, without waiting for
    // the body, and the connection is closed. Part of the body sent after the
    // answer is not taken as a new request.
    for (const char* method : {"PUT", "POST"}) {
        Connection client(varnod.port());
        ASSERT_TRUE(client.send(std::string(method)
                                + " /data/program?sid=a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                  "1073741824\r\n\r\n"));
        std::string answer;
        char buffer[4096];
        timeval timeout{5, 0};
        ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ssize_t got;
        while ((got = ::recv(client.fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, size_t(got));
            client.send(std::string(1 << 20, 'x')); // ignored, or refused once closed
        }
        EXPECT_EQ(statusOf(answer), 413) << answer;
        EXPECT_EQ(answer.find("\r\n\r\n") + 4, answer.size()) << "no body after the headers: " << answer;
        expectStillServing(std::string(method) + " of 1 GB");
    }
    // More digits than 64 bits hold count as too large as well.
    EXPECT_EQ(statusOf(e2e::rawExchange(varnod.port(),
                                        "PUT /data/login HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n")),
              413);
    expectStillServing("overflowing Content-Length");

    const long after = residentKb(varnod.pid());
    EXPECT_LT(after, memoryBoundKb) << "VmRSS kB before " << before << ", after " << after;
    EXPECT_EQ(varnod.stop(), 0);
    EXPECT_TRUE(varnod.logText().contains("Request body too large -- /data/program"));
}

TEST_F(BadInput, TheLimitComesFromTheSettingAndAllowsBodiesUpToIt)
{
    varnod.settings["Network/maxbodysize"] = "1000";
    ASSERT_TRUE(varnod.start());
    const std::string login = R"({"role":"admin","password":"x"})";
    struct Case
    {
        std::string body;
        int status;
    } cases[] = {
        {login + std::string(1000 - login.size(), ' '), 200}, // exactly the limit: read and handled
        {login + std::string(1001 - login.size(), ' '), 413},
    };
    for (const Case& c : cases) {
        const e2e::HttpReply reply = varnod.request("PUT", "/data/login?sid=s", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body.size() << " bytes";
        if (c.status == 413) {
            EXPECT_TRUE(reply.body.empty());
        }
    }
    expectStillServing("bodies around the limit");
    EXPECT_EQ(varnod.stop(), 0);
}

// A body without a declared length could only be measured once gathered:
// such writes are refused from their head with 411, whatever their size, and
// a client that streams 400 MiB of chunks costs the daemon nothing.
TEST_F(BadInput, ChunkedWriteBodiesAreRefusedBeforeTheyArrive)
{
    ASSERT_TRUE(varnod.start());
    const std::string small = "PUT /data/login?sid=c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "1f\r\n{\"role\":\"admin\",\"password\":\"\"}\r\n0\r\n\r\n";
    EXPECT_EQ(statusOf(e2e::rawExchange(varnod.port(), small)), 411);

    const long before = residentKb(varnod.pid());
    ASSERT_GT(before, 0);
    Connection client(varnod.port());
    ASSERT_TRUE(client.send("PUT /data/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    long sentMiB = 0;
    for (; sentMiB < 400 && client.send(chunk); ++sentMiB) {
        if (sentMiB == 8) {
            expectStillServing("8 MiB of a chunked body");
        }
    }
    expectStillServing("a 400 MiB chunked body");
    QFile status(QString("/proc/%1/status").arg(varnod.pid()));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    const QRegularExpressionMatch peak =
        QRegularExpression("VmHWM:\\s*(\\d+) kB").match(QString::fromLatin1(status.readAll()));
    ASSERT_TRUE(peak.hasMatch());
    const long peakKb = peak.captured(1).toLong();
    std::printf("chunked PUT: %ld MiB sent before the daemon closed; VmRSS before %ld kB, peak %ld kB (+%ld kB)\n",
                sentMiB, before, peakKb, peakKb - before);
    // Far below the 64 MiB limit: nothing of the body is gathered.
    EXPECT_LT(peakKb - before, 16 * 1024) << "VmRSS before " << before << " kB, peak " << peakKb << " kB, sent "
                                          << sentMiB << " MiB";
    EXPECT_EQ(varnod.stop(), 0);
    const QString log = varnod.logText();
    EXPECT_TRUE(log.contains("Request body without a length refused -- /data/login")) << log.toStdString();
    EXPECT_TRUE(log.contains("Request body without a length refused -- /data/nothing"));
    EXPECT_FALSE(log.contains("Logged in as")) << "a refused write reaches no route";
}

// Seconds until the daemon ends the connection while the client sends a byte
// of `trickle` every 250 ms (none when empty), or -1 when it is still open
// after maxSeconds.
double secondsUntilClosed(const Connection& client, const std::string& trickle, double maxSeconds)
{
    const auto start = std::chrono::steady_clock::now();
    size_t next = 0;
    for (;;) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > maxSeconds) {
            return -1;
        }
        if (next < trickle.size()) {
            ::send(client.fd, trickle.data() + next++, 1, MSG_NOSIGNAL);
        }
        pollfd watch{client.fd, POLLIN, 0};
        if (::poll(&watch, 1, 250) > 0) {
            char byte;
            const ssize_t got = ::recv(client.fd, &byte, 1, MSG_DONTWAIT);
            if (got <= 0) {
                return elapsed;
            }
        }
    }
}

// varnod closes a connection whose head is not whole, whose body stopped
// coming, or that sat idle for Network/requesttimeout seconds. (A body that
// keeps coming is progress: see the edge tests.)
TEST_F(BadInput, SlowAndIdleClientsAreCutOffAfterTheRequestTimeout)
{
    varnod.settings["Network/requesttimeout"] = "2";
    ASSERT_TRUE(varnod.start());
    Connection slowHead(varnod.port());
    Connection slowBody(varnod.port());
    Connection idle(varnod.port());
    ASSERT_TRUE(slowBody.send("PUT /data/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"));
    std::string head = "GET /data/userrole HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    head += std::string(100, 'a');
    double times[3] = {};
    std::thread headThread([&] { times[0] = secondsUntilClosed(slowHead, head, 15); });
    std::thread bodyThread([&] { times[1] = secondsUntilClosed(slowBody, std::string(), 15); });
    std::thread idleThread([&] { times[2] = secondsUntilClosed(idle, std::string(), 15); });
    // A client that keeps asking on one connection is answered all along.
    Connection busy(varnod.port());
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(busy.send("GET /data/userrole HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << i;
        char buffer[4096];
        ASSERT_GT(::recv(busy.fd, buffer, sizeof buffer, 0), 0) << "request " << i << " of the busy client";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    headThread.join();
    bodyThread.join();
    idleThread.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(times[i], 1.5) << "connection " << i << " closed before the limit";
        EXPECT_GT(times[i], 0) << "connection " << i << " still open after 15 s";
    }
    expectStillServing("slow and idle clients");
    EXPECT_EQ(varnod.stop(), 0);
}

TEST_F(BadInput, OversizedLinesPipeliningIdleAndVanishingClients)
{
    // Every connection here comes from 127.0.0.1; the cap per address has
    // tests of its own.
    varnod.settings["Network/maxconnectionsperaddress"] = "0";
    QByteArray large; // streamed from the file, not sent from memory
    while (large.size() < 8 * 1024 * 1024) {
        large += QByteArray(1024, 'a') + '\n';
    }
    varnod.writeResource("big.bin", large);
    ASSERT_TRUE(varnod.start());
    const int port = varnod.port();

    // A request line and a header of 100 kB each: whatever the library
    // answers, the daemon goes on.
    const std::string hundredKb(100 * 1024, 'h');
    e2e::rawExchange(port, "GET /data/userrole?x=" + hundredKb + " HTTP/1.1\r\nConnection: close\r\n\r\n", 2000);
    expectStillServing("100 kB request line");
    e2e::rawExchange(port, "GET /data/userrole HTTP/1.1\r\nX-Big: " + hundredKb + "\r\nConnection: close\r\n\r\n",
                     2000);
    expectStillServing("100 kB header");
    std::string manyHeaders = "GET /data/userrole HTTP/1.1\r\n";
    for (int i = 0; i < 5000; ++i) {
        manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    }
    e2e::rawExchange(port, manyHeaders + "Connection: close\r\n\r\n", 2000);
    expectStillServing("5000 headers");

    // Three requests in one send on one connection (their order has a test of
    // its own); what matters here is that it answers and goes on.
    const std::string get = "GET /data/userrole HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string pipelined = e2e::rawExchange(
        port, get + "GET /nothing.html HTTP/1.1\r\n\r\n" + "GET /data/userrole HTTP/1.1\r\nConnection: close\r\n\r\n",
        1000);
    EXPECT_EQ(statusOf(pipelined), 200) << pipelined;
    expectStillServing("pipelined requests");

    // 200 idle connections, half of them with a request started, while
    // another client is served.
    {
        std::vector<std::unique_ptr<Connection>> idle;
        for (int i = 0; i < 200; ++i) {
            idle.push_back(std::make_unique<Connection>(port));
            ASSERT_GE(idle.back()->fd, 0) << "connection " << i;
            if (i % 2 == 1) {
                idle.back()->send("GET /data/userrole HTTP/1.1\r\nHost: 1");
            }
        }
        expectStillServing("while 200 connections are idle");
    }
    expectStillServing("200 idle connections closed");

    // Clients that close after the first bytes of an 8 MB reply.
    for (int i = 0; i < 20; ++i) {
        Connection client(port);
        ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        char buffer[64];
        EXPECT_GT(::recv(client.fd, buffer, sizeof buffer, 0), 0) << "attempt " << i;
    }
    expectStillServing("vanishing download clients");
    const e2e::HttpReply whole = varnod.get("/big.bin", 30000);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), size_t(large.size()));
    EXPECT_LT(residentKb(varnod.pid()), memoryBoundKb);
    EXPECT_EQ(varnod.stop(), 0);
}

} // namespace
