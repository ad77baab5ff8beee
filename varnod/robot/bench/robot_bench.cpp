// Figures of the robot bridge under load, printed, not asserted:
//   1. /cam0 images per second for one client polling as fast as it can and
//      for four at once, against the camera's own frame rate;
//   2. the time from an HTTP drive command to the simulated drive (p50, p99,
//      max) while 16 other clients poll the sensors;
//   3. the watchdog's stop time after the last drive command under that load.
//
// The simulated robot's RPC server runs inside this program, so that the
// moment each velocity command reaches the simulated drive is observed on the
// same clock as the HTTP request; the real varnod is started as a child
// process on loopback, in a temporary directory, by the end-to-end tests'
// support library (tests/e2e/support).
//
//   robot_bench [--varnod PATH] [--seconds N] [--commands N] [--stops N]
//               [--poll-interval MS]
// The drive figures are taken twice: with the 16 sensor clients each reading
// every --poll-interval ms (default 50), then reading back to back.

#include "e2e.h"

#include <zor/kestro/rpc/server.h>

#include <QCoreApplication>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef VARNOD_BIN
#define VARNOD_BIN ""
#endif

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A blocking HTTP/1.1 client on one keep-alive connection to 127.0.0.1, so
// that the figures hold no connection set-up (e2e::httpRequest() opens a
// connection for each request).
class HttpConnection
{
public:
    explicit HttpConnection(int port) : port(port) {}
    ~HttpConnection() { disconnect(); }

    // The status, or 0 when no complete reply arrived (one reconnect is tried).
    int request(const char* method, const std::string& target, const std::string& body,
                std::string* replyBody = nullptr)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd < 0 && !connect()) {
                return 0;
            }
            const int status = exchange(method, target, body, replyBody);
            if (status > 0) {
                return status;
            }
            disconnect();
        }
        return 0;
    }

private:
    bool connect()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            disconnect();
            return false;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        buffer.clear();
        return true;
    }

    void disconnect()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    int exchange(const char* method, const std::string& target, const std::string& body,
                 std::string* replyBody)
    {
        std::string text = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!body.empty() || std::strcmp(method, "GET") != 0) {
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        text += "\r\n" + body;
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) {
            return 0;
        }
        size_t headerEnd;
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!receive()) {
                return 0;
            }
        }
        const std::string head = buffer.substr(0, headerEnd);
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        const size_t lengthAt = lower.find("content-length:");
        if (head.compare(0, 9, "HTTP/1.1 ") != 0 || lengthAt == std::string::npos) {
            return 0;
        }
        const size_t length = std::stoul(head.substr(lengthAt + 15));
        const int status = std::atoi(head.c_str() + 9);
        while (buffer.size() < headerEnd + 4 + length) {
            if (!receive()) {
                return 0;
            }
        }
        if (replyBody) {
            replyBody->assign(buffer, headerEnd + 4, length);
        }
        buffer.erase(0, headerEnd + 4 + length);
        if (lower.find("connection: close") != std::string::npos) {
            disconnect();
        }
        return status;
    }

    bool receive()
    {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, size_t(n));
        return true;
    }

    int port;
    int fd = -1;
    std::string buffer;
};

// Velocity commands as the simulated drive received them.
class DriveLog
{
public:
    struct Entry
    {
        Clock::time_point at;
        float vx, vy, omega;
    };

    void add(float vx, float vy, float omega)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back({Clock::now(), vx, vy, omega});
    }

    std::vector<Entry> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

private:
    std::mutex mutex;
    std::vector<Entry> entries;
};

// Clients that read the sensors in a loop, as open browser tabs do: each
// starts a read every intervalMs, or reads back to back with 0.
class SensorPollers
{
public:
    SensorPollers(int port, int count, int intervalMs)
    {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this, port, i, intervalMs] {
                static const char* const paths[] = {
                    "/data/odometry", "/data/distancesensorarray", "/data/scan0",
                    "/data/powermanagement", "/data/bumper", "/data/analoginputarray",
                    "/data/digitalinputarray", "/data/charger0"};
                HttpConnection http(port);
                Clock::time_point next = Clock::now() + std::chrono::milliseconds(intervalMs * i / 16);
                for (size_t k = size_t(i); !stop; ++k) {
                    if (intervalMs > 0) {
                        std::this_thread::sleep_until(next);
                        next += std::chrono::milliseconds(intervalMs);
                    }
                    if (http.request("GET", paths[k % 8], std::string()) == 200) {
                        ++requests;
                    }
                }
            });
        }
    }

    ~SensorPollers()
    {
        stop = true;
        for (std::thread& t : threads) {
            t.join();
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<long> requests{0};

private:
    std::vector<std::thread> threads;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p / 100.0 * double(values.size())));
    return values[index];
}

void cameraRates(int port, int clients, double seconds, double fps)
{
    const size_t n = size_t(clients);
    std::vector<std::atomic<long>> images(n);
    std::vector<std::atomic<long>> misses(n);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            HttpConnection http(port);
            std::string body;
            // Attach the camera and wait for its first image before counting.
            for (int k = 0; k < 500 && http.request("GET", "/cam0", std::string(), &body) != 200; ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            while (!stop) {
                const int status = http.request("GET", "/cam0", std::string(), &body);
                if (status == 200 && body.size() > 2 && uint8_t(body[0]) == 0xff
                    && uint8_t(body[1]) == 0xd8) {
                    ++images[i];
                } else {
                    ++misses[i];
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // attach and settle
    std::vector<long> counted(n);
    long missed = 0;
    for (size_t i = 0; i < n; ++i) {
        counted[i] = -images[i];
        missed -= misses[i];
    }
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    long total = 0;
    for (size_t i = 0; i < n; ++i) {
        counted[i] += images[i];
        total += counted[i];
        missed += misses[i];
    }
    const double elapsed = msSince(start, Clock::now()) / 1000.0;
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    std::printf("/cam0, %d client%s: %.2f images/s in total (camera %.2f fps), per client:",
                clients, clients == 1 ? "" : "s", double(total) / elapsed, fps);
    for (long c : counted) {
        std::printf(" %.2f", double(c) / elapsed);
    }
    std::printf("; \"No camera connected\" answers %.0f/s\n", double(missed) / elapsed);
}

const char* loadName(int pollIntervalMs)
{
    static char text[64];
    if (pollIntervalMs > 0) {
        std::snprintf(text, sizeof(text), "each every %d ms", pollIntervalMs);
    } else {
        std::snprintf(text, sizeof(text), "back to back");
    }
    return text;
}

void driveLatency(int port, DriveLog& drive, int commands, int pollIntervalMs)
{
    SensorPollers pollers(port, 16, pollIntervalMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    HttpConnection http(port);
    std::map<float, Clock::time_point> sent;
    const Clock::time_point start = Clock::now();
    for (int k = 0; k < commands; ++k) {
        // A distinct speed per command identifies it at the drive.
        const float vx = 0.1f + 0.0001f * float(k % 4000);
        char body[64];
        std::snprintf(body, sizeof(body), "[%.9g, 0, 0]", double(vx));
        sent[vx] = Clock::now();
        if (http.request("PUT", "/data/omnidrive", body) != 200) {
            std::printf("drive command %d failed\n", k);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double seconds = msSince(start, Clock::now()) / 1000.0;
    const long polls = pollers.requests;

    std::vector<double> latencies;
    for (const DriveLog::Entry& e : drive.snapshot()) {
        const auto it = sent.find(e.vx);
        if (it != sent.end() && e.at >= it->second) {
            latencies.push_back(msSince(it->second, e.at));
            sent.erase(it);
        }
    }
    std::printf("drive command to simulated drive, %zu of %d commands, 16 clients polling %s "
                "(%.0f sensor reads/s): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                latencies.size(), commands, loadName(pollIntervalMs), double(polls) / seconds,
                percentile(latencies, 50),
                percentile(latencies, 99), percentile(latencies, 100));
}

void watchdogStops(int port, DriveLog& drive, int stops, int pollIntervalMs)
{
    SensorPollers pollers(port, 16, pollIntervalMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    HttpConnection http(port);
    std::vector<double> fromSend;
    std::vector<double> fromReply;
    int missing = 0;
    for (int s = 0; s < stops; ++s) {
        Clock::time_point lastSent;
        Clock::time_point lastReplied;
        for (int k = 0; k < 4; ++k) {
            lastSent = Clock::now();
            http.request("PUT", "/data/omnidrive", "[0.3, 0, 0]");
            lastReplied = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        bool found = false;
        for (const DriveLog::Entry& e : drive.snapshot()) {
            if (e.at > lastReplied && e.vx == 0.0f && e.vy == 0.0f && e.omega == 0.0f) {
                fromSend.push_back(msSince(lastSent, e.at));
                fromReply.push_back(msSince(lastReplied, e.at));
                found = true;
                break;
            }
        }
        missing += found ? 0 : 1;
    }
    std::printf("watchdog stop after the last drive command, %d runs, 16 clients polling %s: "
                "from its request %.1f to %.1f ms (median %.1f), from its reply %.1f to %.1f ms; "
                "%d runs without a stop\n",
                stops, loadName(pollIntervalMs), percentile(fromSend, 0), percentile(fromSend, 100), percentile(fromSend, 50),
                percentile(fromReply, 0), percentile(fromReply, 100), missing);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString varnodPath = QStringLiteral(VARNOD_BIN);
    double seconds = 10.0;
    int commands = 2000;
    int stops = 30;
    int pollIntervalMs = 50;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--varnod") {
            varnodPath = args[i + 1];
        } else if (args[i] == "--seconds") {
            seconds = args[i + 1].toDouble();
        } else if (args[i] == "--commands") {
            commands = args[i + 1].toInt();
        } else if (args[i] == "--stops") {
            stops = args[i + 1].toInt();
        } else if (args[i] == "--poll-interval") {
            pollIntervalMs = args[i + 1].toInt();
        }
    }
    if (varnodPath.isEmpty() || !QFile::exists(varnodPath)) {
        std::fprintf(stderr, "robot_bench: varnod not found; give --varnod PATH\n");
        return 1;
    }

    // The simulated robot, with its own drive timeout far beyond varnod's
    // watchdog so that every stop seen here is varnod's.
    DriveLog drive;
    zor::kestro::rpc::Server server;
    server.setParameter("~/Network/address", "127.0.0.1");
    server.setParameter("~/Drive/timeout", "10000");
    server.init();
    server.setVelocityCommandObserver([&drive](const zor::kestro::rpc::Server::VelocityCommand& c) {
        drive.add(c.vx, c.vy, c.omega);
    });
    std::atomic<bool> robotConnected{false};
    QObject::connect(&server, &zor::rpc::Server::clientConnected,
                     [&robotConnected] { robotConnected = true; });
    server.setPort(e2e::freeLoopbackPort());
    if (!server.listen(false)) {
        std::fprintf(stderr, "robot_bench: the RPC server cannot listen\n");
        return 1;
    }
    const double fps = server.getParameter("~/Camera/fps", "15").toDouble();

    e2e::VarnodProcess varnod(varnodPath);
    varnod.settings["Network/kestro"] = "127.0.0.1:" + QString::number(server.serverPort());
    if (!varnod.start()) {
        std::fprintf(stderr, "robot_bench: varnod did not start\n");
        return 1;
    }
    const int httpPort = varnod.port();

    int result = 0;
    std::thread bench([&] {
        // Wait until varnod answers and its robot connection is up.
        for (int i = 0; i < 200 && !robotConnected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!robotConnected || varnod.get("/data/odometry").status != 200) {
            std::fprintf(stderr, "robot_bench: varnod did not come up\n");
            result = 1;
        } else {
            // The drive first: the simulated camera renders its images on the
            // server's thread while it is attached, which would delay the
            // server's reception of drive commands.
            for (int interval : {pollIntervalMs, 0}) {
                driveLatency(httpPort, drive, commands, interval);
                watchdogStops(httpPort, drive, stops, interval);
            }
            cameraRates(httpPort, 1, seconds, fps);
            cameraRates(httpPort, 4, seconds, fps);
        }
        QMetaObject::invokeMethod(&app, "quit", Qt::QueuedConnection);
    });
    app.exec();
    bench.join();

    varnod.stop();
    return result;
}
