// A load generator that holds a fixed request rate, for the side-by-side
// benchmark http_cpu_bench.sh (wrk only runs flat out):
//
//   http_rate_load --target 127.0.0.1:PORT [--seconds S] [--pid PID]
//                  [--drain-seconds S] [--max-lag-ms MS]
//                  --stream NAME [--method GET] [--path /] [--rate R]
//                  [--connections N] [--body TEXT]   (repeatable)
//
// Every --stream starts a request stream; the options after it, up to the
// next --stream, set it up. A stream with a rate sends R requests per second
// in total over N keep-alive connections, scheduled by the clock: request k
// is due at start + k/R, whether or not earlier replies have come. A due
// request waits in a queue while all connections of its stream are busy, so
// its latency, taken from the moment it was due, includes that wait (a slow
// server cannot hide behind a client that slows down with it). A stream with
// rate 0 is closed-loop: each connection sends its next request as soon as
// the reply to the last one has arrived, and latency is taken from the send.
//
// With --pid the CPU time (utime + stime from /proc/PID/stat) that process
// used from the first request to the last reply is printed, with the CPU time
// per answered request of all streams.
//
// The generator checks itself: its lag is the time between a request's due
// moment and the moment its single event loop noticed it was due. If the
// 99th percentile of the lag exceeds --max-lag-ms (default 1), the generator
// did not hold the rate itself and says "generator fell behind". Requests
// still unanswered --drain-seconds (default 2) after the end count as
// unanswered.
//
// Output, one line per stream and one for the CPU figure, as key=value
// fields for scripts:
//   stream=NAME rate=1000 due=10000 sent=10000 answered=10000 errors=0
//     unanswered=0 answered_per_s=999.8 p50_ms=.. p90_ms=.. p99_ms=..
//     max_ms=.. send_p99_ms=.. lag_p99_ms=.. lag_max_ms=..
//   (latency percentiles from the due moment; send_p99_ms from the moment
//   the request was written, which leaves out the wait for a connection)
//   cpu pid=PID cpu_ms=.. answered=.. us_per_request=.. generator_cpu_ms=..
//   verdict=ok | verdict=behind | verdict=failed reason=...
// Exit status: 0 ok, 3 the generator fell behind, 4 a request failed or
// stayed unanswered, 2 bad arguments or no connection.
// Only plain HTTP/1.1 replies with a Content-Length are understood.

#include "benchsupport.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The text after a header field name (given in lower case with the CR LF
// before it) within the first `length` bytes of a reply head, or null.
const char* findField(const char* head, size_t length, const char* name)
{
    const size_t nameLength = std::strlen(name);
    for (size_t i = 0; i + nameLength <= length; ++i) {
        if (strncasecmp(head + i, name, nameLength) == 0) {
            return head + i + nameLength;
        }
    }
    return nullptr;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return std::nan("");
    }
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * double(values.size()));
    const size_t index = rank < 1.0 ? 0 : std::min(values.size() - 1, size_t(rank) - 1);
    return values[index];
}


struct Stream
{
    std::string name;
    std::string method = "GET";
    std::string path = "/";
    std::string body;
    double rate = 0.0; // requests per second; 0: closed loop
    int connections = 1;

    std::string request; // the bytes sent for each request
    long due = 0;        // requests whose moment has come
    long sent = 0;
    long answered = 0;
    long errors = 0;
    Clock::time_point nextDue;
    std::deque<Clock::time_point> queue; // due, not yet sent
    std::vector<double> latencies;       // ms, from the due moment
    std::vector<double> sendLatencies;   // ms, from the send
    std::vector<double> lags;            // ms, generator lag of each due request
};

struct Connection
{
    Stream* stream = nullptr;
    int fd = -1;
    bool busy = false;
    bool watchingOutput = false; // EPOLLOUT registered
    Clock::time_point startedAt; // due moment (rate) or send moment (closed loop)
    Clock::time_point sentAt;
    std::string output;          // bytes not yet written
    std::string input;           // bytes received, not yet parsed
};

class Generator
{
public:
    Generator(std::string host, int port, std::vector<Stream> streams)
        : host(std::move(host)), port(port), streams(std::move(streams))
    {
    }

    ~Generator()
    {
        for (Connection& c : connections) {
            if (c.fd >= 0) {
                ::close(c.fd);
            }
        }
        if (timer >= 0) {
            ::close(timer);
        }
        if (epoll >= 0) {
            ::close(epoll);
        }
    }

    bool setUp()
    {
        epoll = epoll_create1(0);
        timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
        if (epoll < 0 || timer < 0) {
            return false;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = timerKey;
        epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &event);

        size_t total = 0;
        for (Stream& s : streams) {
            total += size_t(s.connections);
        }
        connections.resize(total);
        size_t index = 0;
        for (Stream& s : streams) {
            s.request = s.method + " " + s.path + " HTTP/1.1\r\nHost: " + host + ":"
                        + std::to_string(port) + "\r\n";
            if (!s.body.empty() || s.method != "GET") {
                s.request += "Content-Type: application/json\r\nContent-Length: "
                             + std::to_string(s.body.size()) + "\r\n";
            }
            s.request += "\r\n" + s.body;
            for (int k = 0; k < s.connections; ++k, ++index) {
                connections[index].stream = &s;
                if (!connect(index)) {
                    std::fprintf(stderr, "http_rate_load: cannot connect to %s:%d: %s\n",
                                 host.c_str(), port, std::strerror(errno));
                    return false;
                }
            }
        }
        return true;
    }

    void run(double seconds, double drainSeconds)
    {
        start = Clock::now();
        end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        for (Stream& s : streams) {
            s.nextDue = start;
        }
        schedule(Clock::now());

        const Clock::time_point drainEnd =
            end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(drainSeconds));
        epoll_event events[64];
        while (true) {
            const Clock::time_point now = Clock::now();
            if (now >= end && (outstanding() == 0 || now >= drainEnd)) {
                break;
            }
            armTimer(now >= end ? drainEnd : std::min(nextDue(), end));
            const int n = epoll_wait(epoll, events, 64, 1000);
            for (int e = 0; e < n; ++e) {
                if (events[e].data.u64 == timerKey) {
                    uint64_t expirations;
                    while (::read(timer, &expirations, sizeof(expirations)) > 0) {
                    }
                    armedAt = Clock::time_point(); // expired: arm again
                    continue;
                }
                const size_t index = size_t(events[e].data.u64);
                if (events[e].events & EPOLLOUT) {
                    flush(index);
                }
                if (events[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                    receive(index);
                }
            }
            schedule(Clock::now());
        }
    }

    const std::vector<Stream>& results() const { return streams; }

private:
    static constexpr uint64_t timerKey = ~uint64_t(0);

    bool connect(size_t index)
    {
        Connection& c = connections[index];
        if (c.fd >= 0) {
            epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
        }
        c.fd = -1;
        c.busy = false;
        c.watchingOutput = false;
        c.input.clear();
        c.output.clear();
        const int fd = bench::connectTo(host, port);
        if (fd < 0) {
            return false;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = index;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        c.fd = fd;
        return true;
    }

    Clock::time_point nextDue() const
    {
        Clock::time_point next = Clock::time_point::max();
        for (const Stream& s : streams) {
            if (s.rate > 0.0) {
                next = std::min(next, s.nextDue);
            }
        }
        return next;
    }

    void armTimer(Clock::time_point at)
    {
        if (at == armedAt) {
            return;
        }
        armedAt = at;
        const auto since = at.time_since_epoch();
        const auto secondsPart = std::chrono::duration_cast<std::chrono::seconds>(since);
        itimerspec expiry{};
        expiry.it_value.tv_sec = time_t(secondsPart.count());
        expiry.it_value.tv_nsec = long(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secondsPart).count());
        if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) {
            expiry.it_value.tv_nsec = 1;
        }
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &expiry, nullptr);
    }

    // Moves every request whose moment has come into its stream's queue and
    // sends what idle connections can take.
    void schedule(Clock::time_point now)
    {
        for (Stream& s : streams) {
            if (s.rate <= 0.0) {
                continue;
            }
            while (s.nextDue <= now && s.nextDue < end) {
                s.queue.push_back(s.nextDue);
                s.lags.push_back(msBetween(s.nextDue, now));
                ++s.due;
                s.nextDue = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(double(s.due) / s.rate));
            }
        }
        for (size_t i = 0; i < connections.size(); ++i) {
            Stream& s = *connections[i].stream;
            if (connections[i].busy) {
                continue;
            }
            if (s.rate <= 0.0 && now < end) {
                send(i, now); // a closed-loop connection whose last request failed
            } else if (!s.queue.empty()) {
                const Clock::time_point due = s.queue.front();
                s.queue.pop_front();
                send(i, due);
            }
        }
    }

    void send(size_t index, Clock::time_point startedAt)
    {
        Connection& c = connections[index];
        if (c.fd < 0 && !connect(index)) {
            ++c.stream->errors;
            return;
        }
        c.busy = true;
        c.startedAt = startedAt;
        c.sentAt = Clock::now();
        c.output = c.stream->request;
        ++c.stream->sent;
        flush(index);
    }

    void flush(size_t index)
    {
        Connection& c = connections[index];
        while (!c.output.empty()) {
            const ssize_t n = ::send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) {
                break;
            }
            if (n <= 0) {
                fail(index);
                return;
            }
            c.output.erase(0, size_t(n));
        }
        const bool wantOutput = !c.output.empty();
        if (wantOutput != c.watchingOutput) {
            c.watchingOutput = wantOutput;
            epoll_event event{};
            event.events = EPOLLIN | (wantOutput ? uint32_t(EPOLLOUT) : 0u);
            event.data.u64 = index;
            epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
        }
    }

    void receive(size_t index)
    {
        Connection& c = connections[index];
        char chunk[65536];
        while (true) {
            const ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
            if (n > 0) {
                c.input.append(chunk, size_t(n));
                if (size_t(n) < sizeof(chunk)) {
                    break; // level-triggered: more data wakes the loop again
                }
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                break;
            }
            fail(index); // closed by the server or broken
            return;
        }
        parse(index);
    }

    void parse(size_t index)
    {
        Connection& c = connections[index];
        const size_t headerEnd = c.input.find("\r\n\r\n");
        if (headerEnd == std::string::npos) {
            return;
        }
        const char* head = c.input.data();
        const char* lengthField = findField(head, headerEnd, "\r\ncontent-length:");
        if (headerEnd < 12 || std::strncmp(head, "HTTP/1.1 ", 9) != 0 || !lengthField || !c.busy) {
            fail(index);
            return;
        }
        const size_t length = std::strtoul(lengthField, nullptr, 10);
        if (c.input.size() < headerEnd + 4 + length) {
            return;
        }
        const int status = std::atoi(head + 9);
        const char* connectionField = findField(head, headerEnd, "\r\nconnection:");
        const bool close = connectionField && strncasecmp(connectionField + std::strspn(connectionField, " "), "close", 5) == 0;
        c.input.erase(0, headerEnd + 4 + length);

        const Clock::time_point now = Clock::now();
        Stream& s = *c.stream;
        c.busy = false;
        if (status >= 200 && status < 300) {
            ++s.answered;
            s.latencies.push_back(msBetween(c.startedAt, now));
            s.sendLatencies.push_back(msBetween(c.sentAt, now));
        } else {
            ++s.errors;
        }
        if (close) {
            connect(index);
        }
        if (now < end) {
            if (s.rate <= 0.0) {
                send(index, now);
            } else if (!s.queue.empty()) {
                const Clock::time_point due = s.queue.front();
                s.queue.pop_front();
                send(index, due);
            }
        }
    }

    // A broken connection: its request counts as an error, and it is opened
    // again for the next one (schedule() sends it).
    void fail(size_t index)
    {
        Connection& c = connections[index];
        if (c.busy) {
            ++c.stream->errors;
        }
        connect(index);
    }

    long outstanding() const
    {
        long count = 0;
        for (const Connection& c : connections) {
            count += c.busy ? 1 : 0;
        }
        return count;
    }

    std::string host;
    int port;
    std::vector<Stream> streams;
    std::vector<Connection> connections;
    int epoll = -1;
    int timer = -1;
    Clock::time_point armedAt;
    Clock::time_point start;
    Clock::time_point end;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: http_rate_load --target 127.0.0.1:PORT [--seconds S] [--pid PID]\n"
                 "         [--drain-seconds S] [--max-lag-ms MS]\n"
                 "         --stream NAME [--method M] [--path P] [--rate R] [--connections N]\n"
                 "         [--body TEXT] ...\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string host;
    int port = 0;
    double seconds = 10.0;
    double drainSeconds = 2.0;
    double maxLagMs = 1.0;
    int pid = 0;
    std::vector<Stream> streams;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--target") {
            bench::parseTarget(value, &host, &port);
        } else if (option == "--seconds") {
            seconds = std::atof(value.c_str());
        } else if (option == "--drain-seconds") {
            drainSeconds = std::atof(value.c_str());
        } else if (option == "--max-lag-ms") {
            maxLagMs = std::atof(value.c_str());
        } else if (option == "--pid") {
            pid = std::atoi(value.c_str());
        } else if (option == "--stream") {
            streams.emplace_back();
            streams.back().name = value;
        } else if (streams.empty()) {
            usage();
            return 2;
        } else if (option == "--method") {
            streams.back().method = value;
        } else if (option == "--path") {
            streams.back().path = value;
        } else if (option == "--rate") {
            streams.back().rate = std::atof(value.c_str());
        } else if (option == "--connections") {
            streams.back().connections = std::atoi(value.c_str());
        } else if (option == "--body") {
            streams.back().body = value;
        } else {
            usage();
            return 2;
        }
    }
    if (host.empty() || port <= 0 || streams.empty() || seconds <= 0.0) {
        usage();
        return 2;
    }
    for (const Stream& s : streams) {
        if (s.connections < 1 || s.rate < 0.0) {
            usage();
            return 2;
        }
    }

    Generator generator(host, port, streams);
    if (!generator.setUp()) {
        std::printf("verdict=failed reason=no_connection\n");
        return 2;
    }
    const double cpuBefore = pid > 0 ? bench::processCpuMs(pid) : 0.0;
    const double ownBefore = 1000.0 * bench::ownCpuSeconds();
    generator.run(seconds, drainSeconds);
    const double cpuAfter = pid > 0 ? bench::processCpuMs(pid) : 0.0;
    const double ownAfter = 1000.0 * bench::ownCpuSeconds();

    bool behind = false;
    bool failed = false;
    long answeredTotal = 0;
    for (const Stream& s : generator.results()) {
        answeredTotal += s.answered;
        const double lagP99 = percentile(s.lags, 99);
        if (s.rate > 0.0 && (lagP99 > maxLagMs || s.due < long(std::floor(s.rate * seconds * 0.99)))) {
            behind = true;
        }
        const long unanswered = s.rate > 0.0 ? s.due - s.answered - s.errors : s.sent - s.answered - s.errors;
        if (s.errors > 0 || unanswered > 0 || s.answered == 0) {
            failed = true;
        }
        std::printf("stream=%s rate=%g due=%ld sent=%ld answered=%ld errors=%ld unanswered=%ld "
                    "answered_per_s=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f "
                    "send_p99_ms=%.3f lag_p99_ms=%.3f lag_max_ms=%.3f\n",
                    s.name.c_str(), s.rate, s.due, s.sent, s.answered, s.errors, unanswered,
                    double(s.answered) / seconds, percentile(s.latencies, 50),
                    percentile(s.latencies, 90), percentile(s.latencies, 99),
                    percentile(s.latencies, 100), percentile(s.sendLatencies, 99),
                    percentile(s.lags, 99), percentile(s.lags, 100));
    }
    if (pid > 0) {
        const bool readable = cpuBefore >= 0.0 && cpuAfter >= 0.0;
        const double cpu = cpuAfter - cpuBefore;
        std::printf("cpu pid=%d cpu_ms=%.1f answered=%ld us_per_request=%.2f generator_cpu_ms=%.1f\n",
                    pid, readable ? cpu : -1.0, answeredTotal,
                    readable && answeredTotal > 0 ? 1000.0 * cpu / double(answeredTotal) : -1.0,
                    ownAfter - ownBefore);
        if (!readable || cpu < 0.0) {
            std::printf("verdict=failed reason=cpu_unreadable\n");
            return 4;
        }
    }
    if (failed) {
        std::printf("verdict=failed reason=requests_failed_or_unanswered%s\n",
                    behind ? ",generator_fell_behind" : "");
        return 4;
    }
    if (behind) {
        std::printf("verdict=behind reason=generator_fell_behind\n");
        return 3;
    }
    std::printf("verdict=ok\n");
    return 0;
}
