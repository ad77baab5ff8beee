// Viewers of varnod's live streams, for the benchmark stream_bench.sh:
//
//   stream_load --target 127.0.0.1:PORT --path /cam0/stream|/data/stream?...
//               [--viewers N] [--seconds S] [--warmup S] [--pid PID]
//               [--stall-after S --stall-seconds S]
//
// Opens N connections, sends each one GET of the path and reads the replies
// as they come: a multipart/x-mixed-replace reply is counted in JPEG parts
// (each checked: its head, its length, the JPEG's first and last two bytes),
// a text/event-stream reply in events (per topic) and comments. Counting
// starts after the warm-up and lasts S seconds. With --pid, the CPU time
// (utime + stime from /proc/PID/stat) that process used over those S
// seconds is printed.
//
// With --stall-after A and --stall-seconds T the viewers read for A seconds,
// then read nothing for T seconds while the resident memory (VmRSS) of --pid
// is sampled every second, then read again for S seconds, which are the
// counted ones (so a viewer that does not get going again counts nothing).
//
// Output, as key=value fields for scripts:
//   viewer=I status=200 type=... units=.. per_s=.. bytes=.. ended=0 bad=0
//   summary viewers=N ok=N min_per_s=.. median_per_s=.. max_per_s=.. units=..
//   topic=NAME events=.. per_s_per_viewer=..            (event streams)
//   comments=..                                           (event streams)
//   cpu pid=PID cpu_ms=.. seconds=.. ms_per_s=..
//   stall rss_before_kb=.. rss_end_kb=.. rss_peak_kb=.. growth_kb=..
//   verdict=ok | verdict=failed reason=...
// A unit is a JPEG part or an event. Exit status: 0 ok, 4 a viewer failed
// (no 200, a broken part, the stream ended, nothing counted), 2 bad
// arguments or no connection. Only plain HTTP/1.1 is spoken.

#include "benchsupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;


// One viewer: its connection and what it has read.
class Viewer
{
public:
    int fd = -1;
    int status = 0;
    std::string type;
    bool ended = false; // the server closed the connection
    std::string bad;    // what was wrong with the reply, if anything
    long units = 0;     // counted parts or events
    long comments = 0;
    long long bytes = 0;
    std::map<std::string, long> topics;

    // Bytes from the connection; counting only while `counting`.
    void take(const char* data, size_t size, bool counting)
    {
        bytes += static_cast<long long>(size);
        raw.append(data, size);
        if (!headDone && !readHead()) {
            return;
        }
        if (chunked) {
            dechunk();
        } else {
            body += raw;
            raw.clear();
        }
        if (bad.empty()) {
            parse(counting);
        }
    }

private:
    bool readHead()
    {
        const size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) {
            return false;
        }
        const std::string head = raw.substr(0, end + 2);
        raw.erase(0, end + 4);
        headDone = true;
        if (head.compare(0, 9, "HTTP/1.1 ") != 0) {
            bad = "no_http_reply";
            return false;
        }
        status = std::atoi(head.c_str() + 9);
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::string name = line.substr(0, colon);
            const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
            if (strcasecmp(name.c_str(), "Content-Type") == 0) {
                type = value;
            } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
                chunked = strcasecmp(value.c_str(), "chunked") == 0;
            }
        }
        if (status != 200) {
            bad = "status_" + std::to_string(status);
        } else if (type.compare(0, 26, "multipart/x-mixed-replace;") == 0) {
            const size_t at = type.find("boundary=");
            partHead = "--" + (at == std::string::npos ? std::string() : type.substr(at + 9))
                       + "\r\nContent-Type: image/jpeg\r\nContent-Length: ";
        } else if (type.compare(0, 17, "text/event-stream") != 0) {
            bad = "content_type";
        }
        return true;
    }

    void dechunk()
    {
        for (;;) {
            if (chunkLeft == 0) {
                const size_t line = raw.find("\r\n", afterChunk ? 2 : 0);
                if (line == std::string::npos) {
                    return;
                }
                const size_t start = afterChunk ? 2 : 0;
                chunkLeft = std::strtoul(raw.substr(start, line - start).c_str(), nullptr, 16);
                raw.erase(0, line + 2);
                afterChunk = false;
                if (chunkLeft == 0) {
                    ended = true; // the last chunk
                    return;
                }
            }
            const size_t take = std::min(chunkLeft, raw.size());
            if (take == 0) {
                return;
            }
            body.append(raw, 0, take);
            raw.erase(0, take);
            chunkLeft -= take;
            afterChunk = chunkLeft == 0;
        }
    }

    void parse(bool counting)
    {
        if (!partHead.empty()) {
            parseParts(counting);
        } else {
            parseEvents(counting);
        }
    }

    void parseParts(bool counting)
    {
        for (;;) {
            if (body.size() < partHead.size()) {
                return;
            }
            if (body.compare(0, partHead.size(), partHead) != 0) {
                bad = "part_head";
                return;
            }
            const size_t end = body.find("\r\n\r\n", partHead.size());
            if (end == std::string::npos) {
                return;
            }
            const size_t length = std::strtoul(body.c_str() + partHead.size(), nullptr, 10);
            const size_t data = end + 4;
            if (body.size() < data + length + 2) {
                return;
            }
            if (length < 4 || body.compare(data, 2, "\xff\xd8") != 0
                || body.compare(data + length - 2, 2, "\xff\xd9") != 0
                || body.compare(data + length, 2, "\r\n") != 0) {
                bad = "broken_jpeg_part";
                return;
            }
            units += counting ? 1 : 0;
            body.erase(0, data + length + 2);
        }
    }

    void parseEvents(bool counting)
    {
        for (;;) {
            const size_t end = body.find("\n\n");
            if (end == std::string::npos) {
                return;
            }
            const std::string block = body.substr(0, end);
            body.erase(0, end + 2);
            if (!block.empty() && block[0] == ':') {
                comments += counting ? 1 : 0;
                continue;
            }
            // "id: N" (ascending in the stream), "event: TOPIC", "data: VALUE".
            size_t start = 0;
            if (block.compare(0, 4, "id: ") == 0) {
                const size_t idEnd = block.find('\n');
                const std::string digits = idEnd == std::string::npos ? std::string() : block.substr(4, idEnd - 4);
                if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
                    bad = "broken_event";
                    return;
                }
                const unsigned long long id = std::stoull(digits);
                if (id <= lastId) {
                    bad = "id_not_ascending";
                    return;
                }
                lastId = id;
                start = idEnd + 1;
            }
            const size_t newline = block.find('\n', start);
            if (block.compare(start, 7, "event: ") != 0 || newline == std::string::npos
                || block.compare(newline + 1, 6, "data: ") != 0 || block.size() <= newline + 7) {
                bad = "broken_event";
                return;
            }
            if (counting) {
                ++units;
                ++topics[block.substr(start + 7, newline - start - 7)];
            }
        }
    }

    std::string raw;  // received, not yet de-chunked
    std::string body; // de-chunked, not yet parsed
    bool headDone = false;
    bool chunked = false;
    size_t chunkLeft = 0;
    bool afterChunk = false; // the CR LF after a chunk's data is still to come
    std::string partHead;    // the head every part begins with (multipart)
    unsigned long long lastId = 0; // of the last event (events)
};

// Reads from every open viewer until `until`; counts while `counting`.
void readUntil(std::vector<Viewer>& viewers, Clock::time_point until, bool counting)
{
    std::vector<pollfd> watch;
    std::vector<size_t> index;
    char buffer[65536];
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= until) {
            return;
        }
        watch.clear();
        index.clear();
        for (size_t i = 0; i < viewers.size(); ++i) {
            if (viewers[i].fd >= 0) {
                watch.push_back(pollfd{viewers[i].fd, POLLIN, 0});
                index.push_back(i);
            }
        }
        if (watch.empty()) {
            std::this_thread::sleep_until(until);
            return;
        }
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
        if (::poll(watch.data(), watch.size(), std::min(left, 100)) <= 0) {
            continue;
        }
        for (size_t k = 0; k < watch.size(); ++k) {
            if ((watch[k].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
                continue;
            }
            Viewer& viewer = viewers[index[k]];
            const ssize_t got = ::recv(viewer.fd, buffer, sizeof(buffer), 0);
            if (got > 0) {
                viewer.take(buffer, size_t(got), counting);
            } else {
                viewer.ended = true;
                ::close(viewer.fd);
                viewer.fd = -1;
            }
        }
    }
}

Clock::time_point after(Clock::time_point from, double seconds)
{
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void usage()
{
    std::fprintf(stderr,
                 "usage: stream_load --target 127.0.0.1:PORT --path PATH [--viewers N] [--seconds S]\n"
                 "         [--warmup S] [--pid PID] [--stall-after S --stall-seconds S]\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string host;
    int port = 0;
    std::string path;
    int count = 1;
    double seconds = 10.0;
    double warmup = 1.0;
    double stallAfter = 0.0;
    double stallSeconds = 0.0;
    int pid = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--target") {
            bench::parseTarget(value, &host, &port);
        } else if (option == "--path") {
            path = value;
        } else if (option == "--viewers") {
            count = std::atoi(value.c_str());
        } else if (option == "--seconds") {
            seconds = std::atof(value.c_str());
        } else if (option == "--warmup") {
            warmup = std::atof(value.c_str());
        } else if (option == "--pid") {
            pid = std::atoi(value.c_str());
        } else if (option == "--stall-after") {
            stallAfter = std::atof(value.c_str());
        } else if (option == "--stall-seconds") {
            stallSeconds = std::atof(value.c_str());
        } else {
            usage();
            return 2;
        }
    }
    if (argc % 2 != 1 || host.empty() || port <= 0 || path.empty() || count < 1 || seconds <= 0.0
        || (stallSeconds > 0.0 && pid <= 0)) {
        usage();
        return 2;
    }

    std::vector<Viewer> viewers(static_cast<size_t>(count));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n";
    for (Viewer& viewer : viewers) {
        viewer.fd = bench::connectTo(host, port);
        if (viewer.fd < 0 || ::send(viewer.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            std::printf("verdict=failed reason=no_connection\n");
            return 2;
        }
    }

    const Clock::time_point start = Clock::now();
    long rssBefore = -1;
    long rssPeak = -1;
    long rssEnd = -1;
    if (stallSeconds > 0.0) {
        readUntil(viewers, after(start, stallAfter), false);
        rssBefore = rssPeak = bench::residentKb(pid);
        const Clock::time_point stallEnd = after(Clock::now(), stallSeconds);
        while (Clock::now() < stallEnd) {
            std::this_thread::sleep_until(std::min(stallEnd, after(Clock::now(), 1.0)));
            rssPeak = std::max(rssPeak, bench::residentKb(pid));
        }
        rssEnd = bench::residentKb(pid);
        rssPeak = std::max(rssPeak, rssEnd);
    } else {
        readUntil(viewers, after(start, warmup), false);
    }
    const double cpuBefore = pid > 0 ? bench::processCpuMs(pid) : 0.0;
    const Clock::time_point countFrom = Clock::now();
    readUntil(viewers, after(countFrom, seconds), true);
    const double window = std::chrono::duration<double>(Clock::now() - countFrom).count();
    const double cpuAfter = pid > 0 ? bench::processCpuMs(pid) : 0.0;

    bool failed = false;
    long total = 0;
    long comments = 0;
    int ok = 0;
    std::vector<double> rates;
    std::map<std::string, long> topics;
    for (size_t i = 0; i < viewers.size(); ++i) {
        const Viewer& v = viewers[i];
        const double rate = double(v.units) / window;
        const bool good = v.status == 200 && v.bad.empty() && !v.ended && v.units > 0;
        failed = failed || !good;
        ok += good ? 1 : 0;
        total += v.units;
        comments += v.comments;
        rates.push_back(rate);
        for (const auto& topic : v.topics) {
            topics[topic.first] += topic.second;
        }
        std::printf("viewer=%zu status=%d type=%s units=%ld per_s=%.2f bytes=%lld ended=%d bad=%s\n", i, v.status,
                    v.type.empty() ? "-" : v.type.substr(0, v.type.find(';')).c_str(), v.units, rate, v.bytes,
                    v.ended ? 1 : 0, v.bad.empty() ? "-" : v.bad.c_str());
    }
    std::sort(rates.begin(), rates.end());
    const double median = rates.size() % 2 ? rates[rates.size() / 2]
                                           : (rates[rates.size() / 2 - 1] + rates[rates.size() / 2]) / 2;
    std::printf("summary viewers=%d ok=%d min_per_s=%.2f median_per_s=%.2f max_per_s=%.2f units=%ld seconds=%.2f\n",
                count, ok, rates.front(), median, rates.back(), total, window);
    for (const auto& topic : topics) {
        std::printf("topic=%s events=%ld per_s_per_viewer=%.2f\n", topic.first.c_str(), topic.second,
                    double(topic.second) / window / count);
    }
    if (!topics.empty() || comments > 0) {
        std::printf("comments=%ld\n", comments);
    }
    if (pid > 0) {
        const bool readable = cpuBefore >= 0.0 && cpuAfter >= 0.0;
        std::printf("cpu pid=%d cpu_ms=%.1f seconds=%.2f ms_per_s=%.2f\n", pid, readable ? cpuAfter - cpuBefore : -1.0,
                    window, readable ? (cpuAfter - cpuBefore) / window : -1.0);
        if (!readable) {
            std::printf("verdict=failed reason=cpu_unreadable\n");
            return 4;
        }
    }
    if (stallSeconds > 0.0) {
        std::printf("stall rss_before_kb=%ld rss_end_kb=%ld rss_peak_kb=%ld growth_kb=%ld\n", rssBefore, rssEnd,
                    rssPeak, rssBefore >= 0 && rssPeak >= 0 ? rssPeak - rssBefore : -1);
        if (rssBefore < 0 || rssEnd < 0) {
            std::printf("verdict=failed reason=rss_unreadable\n");
            return 4;
        }
    }
    if (failed) {
        std::printf("verdict=failed reason=viewer_failed\n");
        return 4;
    }
    std::printf("verdict=ok\n");
    return 0;
}
