// The HTTP edge against clients that try to crash or exhaust varnod over
// real sockets: refused bodies in a loop, oversized heads and bodies,
// contradicting lengths, pipelining, uploads that take their time, many
// connections from one address and a process out of file descriptors.

#include "e2e.h"
#include "waituntil.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A blocking loopback connection, from a chosen 127.0.0.x address.
struct Client
{
    int fd = -1;
    explicit Client(int port, const char* from = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(uint16_t(port));
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{10, 0};
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
            || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0
            || ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            close();
        }
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void close()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    bool send(const std::string& bytes) const
    {
        size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            done += size_t(sent);
        }
        return fd >= 0;
    }
    // Everything until the server closes (or 10 s pass without data, or
    // maxSeconds in all: a stream never ends); *reset tells whether the connection
    // ended with an error instead.
    std::string readAll(bool* reset = nullptr, int maxSeconds = 20) const
    {
        std::string out;
        char buffer[65536];
        const auto end = Clock::now() + std::chrono::seconds(maxSeconds);
        while (Clock::now() < end) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                if (reset) {
                    *reset = got < 0;
                }
                return out;
            }
            out.append(buffer, size_t(got));
        }
        return out;
    }
    // True when the server has closed the connection (within timeoutMs).
    bool closedByServer(int timeoutMs) const
    {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, timeoutMs) <= 0) {
            return false;
        }
        char byte;
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
};

int statusOf(const std::string& answer)
{
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::vector<int> statusesOf(const std::string& answers)
{
    std::vector<int> statuses;
    const QRegularExpression line("HTTP/1\\.1 (\\d{3}) ");
    auto it = line.globalMatch(QString::fromLatin1(answers.data(), int(answers.size())));
    while (it.hasNext()) {
        statuses.push_back(it.next().captured(1).toInt());
    }
    return statuses;
}

// Resident memory of a process in kB, -1 when unknown.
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

// CPU seconds (user and system) a process has used.
double cpuSeconds(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

// Growth of resident memory that a bounded edge stays under. Built with
// AddressSanitizer freed memory sits in quarantine and shadow memory is
// resident, so the bound is wider there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long growthBoundKb = 300 * 1024;
#else
constexpr long growthBoundKb = 40 * 1024;
#endif

std::string head(const std::string& method, const std::string& target, const std::vector<std::string>& headers)
{
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& header : headers) {
        text += header + "\r\n";
    }
    return text + "\r\n";
}

class Edge : public ::testing::Test
{
protected:
    e2e::VarnodProcess varnod;

    void expectServing(const std::string& what, const char* from = "127.0.0.9")
    {
        Client client(varnod.port(), from);
        ASSERT_TRUE(client.send(head("GET", "/data/userrole", {"Connection: close"}))) << what;
        const std::string answer = client.readAll();
        EXPECT_EQ(statusOf(answer), 200) << "after " << what << ": " << answer;
    }
};

// Writes refused from their head (unknown path, role too low, body too large,
// no length), each with a body of a few kB, from several clients at once:
// every client reads its refusal, and the daemon lives on.
TEST_F(Edge, RefusedWritesWithBodiesInALoopAreAnsweredAndTheDaemonLives)
{
    varnod.settings["Login/administrator"] = "adm";
    varnod.settings["Login/operator"] = "op";
    varnod.settings["Network/maxbodysize"] = "50000";
    ASSERT_TRUE(varnod.start());
    struct Case
    {
        std::string target;
        std::vector<std::string> headers;
        size_t body;
        int status;
    };
    const std::vector<Case> cases = {
        {"/no/such/path", {}, 10000, 400},
        {"/data/renameprogram", {}, 3000, 400}, // a guest may not
        {"/data/nothing", {}, 100000, 413},     // above Network/maxbodysize
        {"/data/omnidrive", {"Transfer-Encoding: chunked"}, 2000, 411},
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 60; ++i) {
                const Case& one = cases[size_t(i + c) % cases.size()];
                Client client(varnod.port());
                std::vector<std::string> headers = one.headers;
                headers.push_back("Connection: close");
                if (one.headers.empty()) {
                    headers.push_back("Content-Length: " + std::to_string(one.body));
                }
                client.send(head(i % 2 ? "PUT" : "POST", one.target, headers) + std::string(one.body, 'x'));
                bool reset = false;
                const std::string answer = client.readAll(&reset);
                if (statusOf(answer) != one.status || reset) {
                    if (wrong.fetch_add(1) < 5) {
                        ADD_FAILURE() << one.target << ": " << answer << (reset ? " (reset)" : "");
                    }
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(varnod.isRunning());
    expectServing("refused writes with bodies");
    EXPECT_EQ(varnod.stop(), 0);
}

// A head above Network/maxheadsize is answered 431 as soon as the limit is
// passed, without holding the rest, and none of it reaches the log.
TEST_F(Edge, OversizedHeadsGet431WithoutGrowingMemory)
{
    varnod.settings["Network/maxheadsize"] = "4096";
    ASSERT_TRUE(varnod.start({"-vvv"}));
    const long before = residentKb(varnod.pid());
    for (const std::string& start :
         {std::string("GET /data/userrole HTTP/1.1\r\nX-Big: "), std::string("GET /data/userrole?q=")}) {
        Client client(varnod.port());
        ASSERT_TRUE(client.send(start));
        // Up to 64 MiB, until the daemon answers and closes.
        const std::string piece(64 * 1024, 'a');
        for (int i = 0; i < 1024 && client.send(piece); ++i) {
        }
        const std::string answer = client.readAll();
        EXPECT_EQ(statusOf(answer), 431) << answer.substr(0, 200);
    }
    // Just under the limit is fine.
    const e2e::HttpReply fits = varnod.request("GET", "/data/userrole", std::string(), {"X-Fits: " + std::string(3000, 'b')});
    EXPECT_EQ(fits.status, 200);
    EXPECT_LT(residentKb(varnod.pid()) - before, growthBoundKb);
    EXPECT_EQ(varnod.stop(), 0);
    EXPECT_FALSE(varnod.logText().contains(QString(1000, 'a')));
}

// Bodies where none belongs, login bodies above their own small limit, and
// contradicting or malformed lengths are refused from the head.
TEST_F(Edge, BodiesAndLengthsAreCheckedForEveryMethod)
{
    ASSERT_TRUE(varnod.start());
    const long before = residentKb(varnod.pid());
    struct Case
    {
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {head("GET", "/data/odometry", {"Content-Length: 10"}) + "0123456789", 400},
        {head("DELETE", "/x", {"Transfer-Encoding: chunked"}) + "5\r\nhello\r\n0\r\n\r\n", 400},
        {head("OPTIONS", "/", {"Content-Length: 3"}) + "abc", 400},
        {head("PUT", "/data/login?sid=s1", {"Content-Length: 62914560"}), 413},
        {head("PUT", "/data/omnidrive", {"Content-Length: 0", "Content-Length: 49"}), 400},
        {head("PUT", "/data/omnidrive", {"Content-Length: +49"}), 400},
        {head("PUT", "/data/omnidrive", {"Content-Length: 0x31"}), 400},
        {head("PUT", "/data/omnidrive", {"Content-Length: 11", "Transfer-Encoding: chunked"}) + "b\r\n[0.1, 0, 0]\r\n0\r\n\r\n",
         400},
    };
    for (const Case& c : cases) {
        Client client(varnod.port());
        // Answers that keep the connection open end it after the reply.
        ASSERT_TRUE(client.send(c.request + head("GET", "/data/userrole", {"Connection: close"})));
        // The refusal, then at most the answer to the GET: a refused body is
        // never read as a request of its own.
        const std::vector<int> statuses = statusesOf(client.readAll());
        ASSERT_FALSE(statuses.empty()) << c.request.substr(0, 120);
        EXPECT_EQ(statuses.front(), c.status) << c.request.substr(0, 120);
        EXPECT_LE(statuses.size(), 2u) << c.request.substr(0, 120);
        EXPECT_EQ(statuses.back(), statuses.size() == 2 ? 200 : c.status) << c.request.substr(0, 120);
    }
    // A GET with a chunked body of 300 MiB: refused before it is read.
    {
        Client client(varnod.port());
        client.send(head("GET", "/data/odometry", {"Transfer-Encoding: chunked"}));
        const std::string chunk = "100000\r\n" + std::string(0x100000, 'z') + "\r\n";
        for (int i = 0; i < 300 && client.send(chunk); ++i) {
        }
        EXPECT_EQ(statusOf(client.readAll()), 400);
    }
    EXPECT_LT(residentKb(varnod.pid()) - before, growthBoundKb);
    expectServing("refused bodies");
    EXPECT_EQ(varnod.stop(), 0);
    EXPECT_FALSE(varnod.logText().contains("Logged in as"));
}

// Requests sent together on one connection are answered in order.
TEST_F(Edge, PipelinedRequestsAreAnsweredInOrder)
{
    ASSERT_TRUE(varnod.start());
    Client client(varnod.port());
    ASSERT_TRUE(client.send(head("GET", "/data/userrole", {}) + head("GET", "/nothing.html", {})
                            + head("PUT", "/data/omnidrive", {"Content-Length: 11"}) + "[0, 0, 0.0]"
                            + head("PUT", "/no/such", {"Content-Length: 5"}) + "hello"
                            + head("GET", "/data/userrole", {"Connection: close"})));
    EXPECT_EQ(statusesOf(client.readAll()), (std::vector<int>{200, 500, 200, 400, 200}));
    EXPECT_EQ(varnod.stop(), 0);
}

// The request timeout counts a body that keeps arriving as progress: an
// upload slower than the timeout as a whole is answered, while a head that
// trickles in is still cut off.
TEST_F(Edge, AnUploadThatKeepsArrivingOutlastsTheRequestTimeout)
{
    const QString folder = varnod.dir() + "/programs";
    ASSERT_TRUE(QDir().mkpath(folder));
    varnod.settings["Tessel/programpath"] = folder;
    varnod.settings["Network/requesttimeout"] = "2";
    ASSERT_TRUE(varnod.start());
    const QByteArray content(3000, 'p');
    const std::string body = QJsonDocument(QJsonObject{{"name", "slow.prog"},
                                                       {"size", content.size()},
                                                       {"data", QString::fromLatin1(content.toBase64())}})
                                 .toJson(QJsonDocument::Compact)
                                 .toStdString();
    Client upload(varnod.port());
    ASSERT_TRUE(upload.send(head("POST", "/data/uploadProgram",
                                 {"Content-Length: " + std::to_string(body.size()), "Connection: close"})));
    // The body over about five seconds, a piece every 250 ms.
    const size_t pieces = 20;
    for (size_t i = 0; i < pieces; ++i) {
        const size_t from = body.size() * i / pieces;
        ASSERT_TRUE(upload.send(body.substr(from, body.size() * (i + 1) / pieces - from))) << "piece " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::string answer = upload.readAll();
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("\"success\": true"), std::string::npos) << answer;
    EXPECT_TRUE(QFile::exists(folder + "/slow.prog"));

    Client trickle(varnod.port());
    const std::string start = "GET /data/userrole HTTP/1.1\r\nX-Slow: ";
    bool closed = false;
    const auto begin = Clock::now();
    for (size_t i = 0; !closed && Clock::now() - begin < std::chrono::seconds(10); ++i) {
        trickle.send(std::string(1, i < start.size() ? start[i] : 'a'));
        closed = trickle.closedByServer(250);
    }
    EXPECT_TRUE(closed) << "a head trickling in for 10 s was not cut off";
    EXPECT_EQ(varnod.stop(), 0);
}

// One address may hold Network/maxconnectionsperaddress connections; others
// are served meanwhile.
TEST_F(Edge, ConnectionsOfOneAddressAreCapped)
{
    varnod.settings["Network/maxconnectionsperaddress"] = "8";
    ASSERT_TRUE(varnod.start());
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 20; ++i) {
        held.push_back(std::make_unique<Client>(varnod.port(), "127.0.0.2"));
    }
    int closed = 0;
    for (const auto& client : held) {
        closed += client->closedByServer(300) ? 1 : 0;
    }
    EXPECT_EQ(closed, 12);
    expectServing("20 connections from one address", "127.0.0.3");
    held.clear();
    // Closed connections free their places.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        Client again(varnod.port(), "127.0.0.2");
        again.send(head("GET", "/data/userrole", {"Connection: close"}));
        return statusOf(again.readAll()) == 200;
    }));
    EXPECT_EQ(varnod.stop(), 0);
    EXPECT_EQ(varnod.logText().count("Too many connections from 127.0.0.2"), 1);
}

// Out of file descriptors the listener waits instead of retrying at once,
// and accepts again as soon as descriptors are free.
TEST_F(Edge, OutOfDescriptorsTheListenerWaitsAndRecovers)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes need descriptors of their own for their checks
    // (UBSan's vptr check opens a pipe to probe memory) and report false
    // findings in a process that has none left.
    GTEST_SKIP() << "needs a process without a sanitizer runtime";
#endif
    ASSERT_TRUE(varnod.start());
    int open = 0;
    QDir fds(QString("/proc/%1/fd").arg(varnod.pid()));
    open = int(fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    ASSERT_GT(open, 0);
    const rlimit tight{rlim_t(open + 10), rlim_t(open + 10)};
    ASSERT_EQ(::prlimit(pid_t(varnod.pid()), RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 40; ++i) {
        const std::string from = "127.0.1." + std::to_string(1 + i);
        held.push_back(std::make_unique<Client>(varnod.port(), from.c_str()));
    }
    // The log file cannot be opened now; the console still gets the line.
    ASSERT_TRUE(testsupport::waitUntil([&] { return varnod.standardOutput().contains("new connections wait"); }));
    const double cpuBefore = cpuSeconds(varnod.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double busy = cpuSeconds(varnod.pid()) - cpuBefore;
    // A listener that retries at once burns a whole core (2 s here).
    EXPECT_LT(busy, 0.5) << "CPU seconds in 2 s while out of descriptors";
    held.clear();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            Client again(varnod.port(), "127.0.0.4");
            again.send(head("GET", "/data/userrole", {"Connection: close"}));
            return statusOf(again.readAll()) == 200;
        },
        15000));
    EXPECT_EQ(varnod.stop(), 0);
    // Logged once when it begins, not at every try.
    const int waits = varnod.standardOutput().count("new connections wait");
    EXPECT_GE(waits, 1);
    EXPECT_LT(waits, 10);
}

} // namespace

namespace {

// Random hostile traffic for a bounded time (VARNOD_STRESS_SECONDS, 15 by
// default) from several clients: methods, paths and roles, declared and
// actual body sizes that agree or not, chunked bodies, slow and abrupt
// senders, pipelining. A watcher asks a plain question all along and
// expects its answer at once; the daemon must stay up and within a memory
// bound, and stop cleanly.
TEST_F(Edge, RandomHostileTrafficForABoundedTime)
{
    const int seconds = std::max(1, qEnvironmentVariableIntValue("VARNOD_STRESS_SECONDS") ?: 15);
    const unsigned seed = unsigned(std::chrono::system_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    varnod.settings["Login/administrator"] = "adm";
    varnod.settings["Login/operator"] = "op";
    varnod.settings["Network/maxbodysize"] = "200000";
    varnod.settings["Network/requesttimeout"] = "2";
    ASSERT_TRUE(varnod.start());
    ASSERT_EQ(varnod.request("PUT", "/data/login?sid=stressop", R"({"role":"operator","password":"op"})").status, 200);
    const long before = residentKb(varnod.pid());

    const std::vector<std::string> methods = {"GET", "PUT", "POST", "DELETE", "HEAD", "OPTIONS", "BREW"};
    const std::vector<std::string> targets = {
        "/data/userrole", "/data/odometry", "/data/omnidrive", "/data/login", "/data/config", "/data/program",
        "/data/renameprogram", "/data/uploadProgram", "/data/nothing", "/no/such/path", "/", "/index.html",
        "/download/program/x.prog", "/cam0", "/data/stream", "/%zz", "/data/userrole?sid=" + std::string(300, 's')};
    const std::vector<std::string> sids = {"", "?sid=stressop", "?sid=unknown"};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::atomic<bool> stop{false};
    std::atomic<int> slowAnswers{0};
    std::atomic<long> requests{0};

    std::thread watcher([&] {
        while (!stop.load()) {
            const auto asked = Clock::now();
            const e2e::HttpReply reply = varnod.get("/data/userrole", 5000);
            const double took = std::chrono::duration<double>(Clock::now() - asked).count();
            // Generous: catches a daemon that stopped answering, not noise.
            if (reply.status != 200 || took > 3.0) {
                if (slowAnswers.fetch_add(1) < 3) {
                    ADD_FAILURE() << "plain request: status " << reply.status << " after " << took << " s";
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(seed + unsigned(c));
            const auto pick = [&](size_t n) { return size_t(random() % n); };
            const std::string from = "127.0.2." + std::to_string(1 + c);
            while (Clock::now() < end) {
                Client client(varnod.port(), from.c_str());
                timeval timeout{1, 0};
                ::setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                ::setsockopt(client.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
                const int pipelined = 1 + int(pick(3));
                std::string bytes;
                for (int r = 0; r < pipelined; ++r) {
                    const std::string method = methods[pick(methods.size())];
                    std::string target = targets[pick(targets.size())];
                    if (target.find('?') == std::string::npos) {
                        target += sids[pick(sids.size())];
                    }
                    // Mostly a few kB, now and then up to 300 kB.
                    const size_t actual = pick(4) == 0 ? 0 : size_t(random() % (pick(8) == 0 ? 300000 : 12000));
                    std::vector<std::string> headers;
                    switch (pick(5)) {
                    case 0: break; // no length
                    case 1: headers.push_back("Content-Length: " + std::to_string(actual)); break;
                    case 2: headers.push_back("Content-Length: " + std::to_string(actual / 2)); break;
                    case 3: headers.push_back("Content-Length: " + std::to_string(actual * 2 + 1)); break;
                    default: headers.push_back("Transfer-Encoding: chunked"); break;
                    }
                    if (r == pipelined - 1) {
                        headers.push_back("Connection: close");
                    }
                    bytes += head(method, target, headers) + std::string(actual, char('a' + pick(26)));
                }
                switch (pick(6)) {
                case 0: // all at once, then read
                case 4:
                case 5:
                    client.send(bytes);
                    client.readAll(nullptr, 3);
                    break;
                case 1: // slowly, in pieces
                    for (size_t at = 0; at < bytes.size() && Clock::now() < end;) {
                        const size_t piece = 1 + pick(std::min<size_t>(bytes.size() - at, 20000));
                        if (!client.send(bytes.substr(at, piece))) {
                            break;
                        }
                        at += piece;
                        std::this_thread::sleep_for(std::chrono::milliseconds(pick(50)));
                    }
                    client.readAll(nullptr, 3);
                    break;
                case 2: // gone in the middle
                    client.send(bytes.substr(0, pick(bytes.size() + 1)));
                    break;
                default: // gone right after sending, without reading
                    client.send(bytes);
                    break;
                }
                requests.fetch_add(pipelined);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    stop.store(true);
    watcher.join();
    std::printf("stress: %ld requests in %d s from 6 clients, seed %u\n", requests.load(), seconds, seed);
    EXPECT_EQ(slowAnswers.load(), 0);
    ASSERT_TRUE(varnod.isRunning());
    EXPECT_LT(residentKb(varnod.pid()) - before, growthBoundKb);
    expectServing("the random traffic");
    EXPECT_EQ(varnod.stop(), 0);
}

} // namespace
