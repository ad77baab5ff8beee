// The live streams on raw sockets: the camera as multipart/x-mixed-replace
// and the readings as server-sent events, their format, viewers that read
// slowly or go away, the bound on open streams, and shut-down with streams
// open.

#include "callodprocess.h"
#include "e2e.h"
#include "waituntil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A client that sends one GET and then reads the reply as it comes.
class StreamClient
{
public:
    StreamClient(int port, const std::string& target)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~StreamClient() { close(); }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    void close()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // Reads for ms milliseconds, or until the server closes; false once
    // closed.
    bool readFor(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (fd >= 0 && Clock::now() < end) {
            pollfd watch{fd, POLLIN, 0};
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (::poll(&watch, 1, std::max(left, 1)) <= 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ended = true;
                return false;
            }
            raw.append(buffer, size_t(got));
        }
        return !ended;
    }

    int status() const { return raw.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(raw.c_str() + 9) : 0; }

    std::string header(const std::string& name) const
    {
        const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
        const QRegularExpressionMatch match =
            QRegularExpression(QString("\\r\\n%1: ([^\\r]*)").arg(QString::fromStdString(name)),
                               QRegularExpression::CaseInsensitiveOption)
                .match(QString::fromStdString(head));
        return match.hasMatch() ? match.captured(1).toStdString() : std::string();
    }

    // The body so far, de-chunked (a chunk not yet whole is left out).
    std::string body() const
    {
        std::string out;
        size_t at = raw.find("\r\n\r\n");
        if (at == std::string::npos) {
            return out;
        }
        at += 4;
        for (;;) {
            const size_t lineEnd = raw.find("\r\n", at);
            if (lineEnd == std::string::npos) {
                break;
            }
            const size_t size = std::stoul(raw.substr(at, lineEnd - at), nullptr, 16);
            if (size == 0 || lineEnd + 2 + size + 2 > raw.size()) {
                break;
            }
            out.append(raw, lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
        return out;
    }

    int fd = -1;
    bool ended = false;
    std::string raw;
};

// The JPEG frames of a multipart body; fails the test on a part that does
// not follow the format.
std::vector<std::string> framesOf(const std::string& body, const std::string& boundary)
{
    std::vector<std::string> frames;
    const std::string head = "--" + boundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    size_t at = 0;
    while (at < body.size()) {
        if (body.compare(at, head.size(), head) != 0) {
            ADD_FAILURE() << "no part head at byte " << at;
            break;
        }
        const size_t lengthEnd = body.find("\r\n\r\n", at);
        if (lengthEnd == std::string::npos) {
            break; // the last part is not whole yet
        }
        const size_t length = std::stoul(body.substr(at + head.size(), lengthEnd - at - head.size()));
        const size_t data = lengthEnd + 4;
        if (data + length + 2 > body.size()) {
            break;
        }
        const std::string jpeg = body.substr(data, length);
        EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8") << "a part that is no JPEG";
        EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9") << "a JPEG cut short";
        EXPECT_EQ(body.substr(data + length, 2), "\r\n");
        frames.push_back(jpeg);
        at = data + length + 2;
    }
    return frames;
}

struct Event
{
    std::string topic;
    std::string data;
    long long id = -1; // -1: the event had no id
};

// The events of an event-stream body; comment lines are left out.
std::vector<Event> eventsOf(const std::string& body)
{
    std::vector<Event> events;
    size_t at = 0;
    for (;;) {
        const size_t end = body.find("\n\n", at);
        if (end == std::string::npos) {
            break;
        }
        std::string block = body.substr(at, end - at);
        at = end + 2;
        if (block.rfind(":", 0) == 0) {
            continue;
        }
        long long id = -1;
        if (block.rfind("id: ", 0) == 0) {
            const size_t idEnd = block.find('\n');
            id = std::stoll(block.substr(4, idEnd - 4));
            block.erase(0, idEnd + 1);
        }
        const size_t newline = block.find('\n');
        EXPECT_EQ(block.compare(0, 7, "event: "), 0) << block;
        EXPECT_EQ(block.compare(newline + 1, 6, "data: "), 0) << block;
        events.push_back(Event{block.substr(7, newline - 7), block.substr(newline + 7), id});
    }
    return events;
}

// The events that repeat the value their topic's previous event carried.
std::vector<std::string> repeatedValues(const std::vector<Event>& events)
{
    std::map<std::string, std::string> last;
    std::vector<std::string> repeated;
    for (const Event& event : events) {
        const auto previous = last.find(event.topic);
        if (previous != last.end() && previous->second == event.data) {
            repeated.push_back(event.topic + ": " + event.data);
        }
        last[event.topic] = event.data;
    }
    return repeated;
}

class Streams : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(callod.start());
        varnod.settings["Network/kestro"] = callod.address();
    }
    e2e::CallodProcess callod;
    e2e::VarnodProcess varnod;
};

TEST_F(Streams, TheCameraStreamCarriesEveryFrameToEveryViewerAndTakesNoneFromCam0)
{
    ASSERT_TRUE(varnod.start()); // no passwords: every client may watch
    StreamClient first(varnod.port(), "/cam0/stream");
    StreamClient second(varnod.port(), "/cam0/stream");
    // Meanwhile /cam0 still hands out images, one per new frame.
    int images = 0;
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
        first.readFor(20);
        second.readFor(20);
        images += varnod.get("/cam0").status == 200 ? 1 : 0;
    }
    EXPECT_EQ(first.status(), 200);
    const std::string type = first.header("Content-Type");
    const std::string prefix = "multipart/x-mixed-replace; boundary=";
    ASSERT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
    const std::string boundary = type.substr(prefix.size());
    const std::vector<std::string> firstFrames = framesOf(first.body(), boundary);
    const std::vector<std::string> secondFrames = framesOf(second.body(), boundary);
    // 15 frames a second; attaching the camera takes a moment.
    EXPECT_GE(firstFrames.size(), 20u);
    EXPECT_GE(secondFrames.size(), 20u);
    // Both saw the same frames, as the camera sent them.
    const size_t shared = std::min(firstFrames.size(), secondFrames.size()) - 3;
    EXPECT_EQ(std::vector<std::string>(firstFrames.end() - long(shared) - 1, firstFrames.end() - 1),
              std::vector<std::string>(secondFrames.end() - long(shared) - 1, secondFrames.end() - 1));
    EXPECT_GE(images, 10) << "the streams took the frames away from /cam0";
    first.close();
    second.close();
    EXPECT_EQ(varnod.stop(), 0);
}

TEST_F(Streams, GuestsMayNotWatchTheCamera)
{
    varnod.settings["Login/administrator"] = "adm";
    varnod.settings["Login/operator"] = "op";
    ASSERT_TRUE(varnod.start());
    const e2e::HttpReply reply = varnod.get("/cam0/stream");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "Forbidden");
    EXPECT_EQ(varnod.stop(), 0);
}

TEST_F(Streams, ReadingsComeAsEventsAtOnceAndOnChange)
{
    ASSERT_TRUE(varnod.start());
    EXPECT_EQ(varnod.get("/data/stream?topics=odometry,nothing").status, 400);

    StreamClient client(varnod.port(), "/data/stream?topics=odometry,connection,controllerinfo,toolcharger");
    client.readFor(300);
    EXPECT_EQ(client.status(), 200);
    EXPECT_EQ(client.header("Content-Type"), "text/event-stream");
    std::vector<Event> events = eventsOf(client.body());
    ASSERT_GE(events.size(), 4u);
    // The first event of each topic at once, in the order of the topics.
    std::vector<std::string> firstTopics;
    for (size_t i = 0; i < 4; ++i) {
        firstTopics.push_back(events[i].topic);
    }
    EXPECT_EQ(firstTopics, (std::vector<std::string>{"odometry", "controllerinfo", "toolcharger", "connection"}));
    for (const Event& event : events) {
        QJsonParseError error;
        // A document or, for the texts, a string: both parse inside an array.
        QJsonDocument::fromJson(QByteArray::fromStdString("[" + event.data + "]"), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << event.topic << ": " << event.data;
        EXPECT_EQ(event.data.find('\n'), std::string::npos);
    }

    // Drive: the odometry changes, and every value comes as it changes, at
    // most 20 a second.
    varnod.request("PUT", "/data/omnidrive", "[0.2, 0, 0]");
    const size_t before = eventsOf(client.body()).size();
    client.readFor(2000);
    events = eventsOf(client.body());
    int odometry = 0;
    for (size_t i = before; i < events.size(); ++i) {
        odometry += events[i].topic == "odometry" ? 1 : 0;
    }
    EXPECT_GE(odometry, 5);
    EXPECT_LE(odometry, 42);

    // The connection topic tells when the robot goes away and comes back.
    callod.kill();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        client.readFor(100);
        return client.body().find("event: connection\ndata: {\"connected\":false}") != std::string::npos;
    }, 10000));
    ASSERT_TRUE(callod.start());
    ASSERT_TRUE(testsupport::waitUntil([&] {
        client.readFor(100);
        const std::string body = client.body();
        return body.rfind("event: connection\ndata: {\"connected\":true}") > body.find("{\"connected\":false}");
    }, 15000));
    // Through driving, the outage and the return, a topic's event always
    // carries a value other than its last one (also right after start, when
    // this is the daemon's first stream), and every event has an id above
    // the one before, for EventSource's lastEventId.
    events = eventsOf(client.body());
    EXPECT_EQ(repeatedValues(events), std::vector<std::string>());
    long long lastId = 0;
    for (const Event& event : events) {
        EXPECT_GT(event.id, lastId) << event.topic << ": " << event.data;
        lastId = event.id;
    }
    client.close();
    EXPECT_EQ(varnod.stop(), 0);
}

// A scan's event is the very value its read answers, in compact form.
TEST_F(Streams, AScanEventIsTheScanReadInCompactForm)
{
    ASSERT_TRUE(varnod.start());
    StreamClient client(varnod.port(), "/data/stream?topics=scan0");
    // The scans go on while the stream is read: the read is compared with
    // the event of the same scan (its "seq").
    std::string event;
    QByteArray read;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        client.readFor(150);
        const QJsonObject scan = QJsonDocument::fromJson(QByteArray::fromStdString(varnod.get("/data/scan0").body)).object();
        if (scan["ranges"].toArray().isEmpty()) {
            return false; // the scanner is still attaching
        }
        read = QJsonDocument(scan).toJson(QJsonDocument::Compact);
        const std::string seq = "\"seq\":" + std::to_string(qint64(scan["seq"].toDouble())) + ",";
        for (const Event& e : eventsOf(client.body())) {
            if (e.data.find(seq) != std::string::npos) {
                event = e.data;
                return true;
            }
        }
        return false;
    }, 10000));
    EXPECT_EQ(event, read.toStdString());
    client.close();
}

TEST_F(Streams, OpenStreamsAreBoundedAndAViewerThatWentAwayIsNoticed)
{
    varnod.settings["Network/maxstreams"] = "2";
    ASSERT_TRUE(varnod.start());
    auto camera = std::make_unique<StreamClient>(varnod.port(), "/cam0/stream");
    StreamClient readings(varnod.port(), "/data/stream?topics=bumper");
    camera->readFor(200);
    readings.readFor(200);
    ASSERT_EQ(camera->status(), 200);
    ASSERT_EQ(readings.status(), 200);
    EXPECT_EQ(varnod.get("/data/stream").status, 503);
    EXPECT_EQ(varnod.get("/cam0/stream").status, 503);

    // The camera viewer goes away: within 2 s its place is free again.
    camera.reset();
    const auto gone = Clock::now();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        StreamClient next(varnod.port(), "/data/stream?topics=bumper");
        next.readFor(50);
        return next.status() == 200;
    }, 5000));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gone).count(), 2500);

    // A quiet stream still hears from the daemon every second.
    const size_t before = readings.raw.size();
    readings.readFor(1500);
    EXPECT_NE(readings.raw.find(": keep-alive", before), std::string::npos);
    readings.close();
    EXPECT_EQ(varnod.stop(), 0);
}

// The reply's status once its head has arrived (0 when none came in time).
int statusOf(StreamClient& client)
{
    testsupport::waitUntil([&] {
        client.readFor(50);
        return client.status() != 0 || client.ended;
    }, 10000);
    return client.status();
}

TEST_F(Streams, GuestsHoldHalfTheStreamsAndAnOperatorStillGetsOne)
{
    // Both passwords: whoever has not logged in is a guest. Default bound: 16.
    varnod.settings["Login/administrator"] = "adm";
    varnod.settings["Login/operator"] = "op";
    ASSERT_TRUE(varnod.start());
    ASSERT_NE(varnod.request("PUT", "/data/login?sid=op", R"({"role": "operator", "password": "op"})")
                  .body.find("Logged in as operator"),
              std::string::npos);

    // 16 unauthenticated viewers: half of them get a stream, the rest 503
    // with Retry-After.
    std::vector<std::unique_ptr<StreamClient>> guests;
    int open = 0;
    int refused = 0;
    for (int i = 0; i < 16; ++i) {
        guests.push_back(std::make_unique<StreamClient>(varnod.port(), "/data/stream?topics=bumper"));
        const int status = statusOf(*guests.back());
        open += status == 200 ? 1 : 0;
        if (status == 503) {
            ++refused;
            EXPECT_EQ(guests.back()->header("Retry-After"), "5");
        }
    }
    EXPECT_EQ(open, 8);
    EXPECT_EQ(refused, 8);

    // The logged-in operator still watches the camera and the readings.
    StreamClient camera(varnod.port(), "/cam0/stream?sid=op");
    EXPECT_EQ(statusOf(camera), 200);
    std::vector<std::unique_ptr<StreamClient>> operatorStreams;
    for (int i = 0; i < 7; ++i) {
        operatorStreams.push_back(std::make_unique<StreamClient>(varnod.port(), "/data/stream?topics=bumper&sid=op"));
        EXPECT_EQ(statusOf(*operatorStreams.back()), 200) << i;
    }
    // Now every slot is taken, for the operator as well.
    const e2e::HttpReply full = varnod.get("/data/stream?topics=bumper&sid=op");
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.headers.count("retry-after"), 1u);

    // An operator's stream that ends frees its slot for anyone; a guest's
    // frees the guests' share again.
    operatorStreams.clear();
    guests.front().reset();
    std::unique_ptr<StreamClient> again;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        again = std::make_unique<StreamClient>(varnod.port(), "/data/stream?topics=bumper");
        return statusOf(*again) == 200;
    }, 10000));
    const e2e::HttpReply shareFull = varnod.get("/data/stream?topics=bumper");
    EXPECT_EQ(shareFull.status, 503);
    EXPECT_EQ(shareFull.headers.count("retry-after"), 1u);
    camera.close();
    again.reset();
    guests.clear();
    EXPECT_EQ(varnod.stop(), 0);
}

TEST_F(Streams, AViewerThatStopsReadingCostsNoMoreThanAFrameAndCatchesUp)
{
    ASSERT_TRUE(varnod.start());
    StreamClient idle(varnod.port(), "/cam0/stream");
    // Read the head and a little, then nothing for 6 s (about 90 frames).
    idle.readFor(500);
    ASSERT_EQ(idle.status(), 200);
    QFile status(QString("/proc/%1/status").arg(varnod.pid()));
    auto residentKb = [&] {
        status.open(QIODevice::ReadOnly);
        const QRegularExpressionMatch match =
            QRegularExpression("VmRSS:\\s*(\\d+) kB").match(QString::fromLatin1(status.readAll()));
        status.close();
        return match.captured(1).toLong();
    };
    const long before = residentKb();
    ::usleep(6 * 1000 * 1000);
    const long after = residentKb();
    // 90 frames of about 15 kB would be over 1 MB: the daemon keeps one.
    // (Built with a sanitizer, its shadow and quarantine memory grow the
    // daemon by more than that whatever it holds.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(after - before, 1024) << "VmRSS " << before << " kB -> " << after << " kB";
#else
    std::printf("VmRSS %ld kB -> %ld kB (not judged under a sanitizer)\n", before, after);
#endif
    // Reading again, the viewer gets frames again.
    const size_t held = idle.raw.size();
    idle.readFor(2000);
    EXPECT_GT(idle.raw.size(), held + 50 * 1024);
    idle.close();
    EXPECT_EQ(varnod.stop(), 0);
}

TEST_F(Streams, StreamsOpenedTogetherLeaveTheListenerAnswering)
{
    // A stream's writes must not wait for the HTTP workers: with every worker
    // opening a stream at once, none would be left, and the listener would
    // stop answering anything.
    varnod.settings["Network/httpthreads"] = "2";
    // The streams of earlier rounds may still count until their closing is
    // noticed: the limit is not what this test is about.
    varnod.settings["Network/maxstreams"] = "64";
    ASSERT_TRUE(varnod.start());
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<StreamClient>> viewers;
        for (int i = 0; i < 6; ++i) {
            viewers.push_back(std::make_unique<StreamClient>(varnod.port(), "/data/stream?topics=odometry"));
        }
        for (auto& viewer : viewers) {
            viewer->readFor(100);
            EXPECT_EQ(viewer->status(), 200) << "round " << round;
        }
        ASSERT_EQ(varnod.get("/data/userrole", 2000).status, 200) << "round " << round;
    }
    EXPECT_EQ(varnod.stop(), 0);
}

TEST_F(Streams, ShutDownEndsTheStreamsAndStopsInOrder)
{
    ASSERT_TRUE(varnod.start());
    StreamClient camera(varnod.port(), "/cam0/stream");
    StreamClient readings(varnod.port(), "/data/stream");
    camera.readFor(500);
    readings.readFor(500);
    ASSERT_EQ(camera.status(), 200);
    ASSERT_EQ(readings.status(), 200);
    EXPECT_EQ(varnod.stop(), 0);
    // Both streams end with the daemon.
    camera.readFor(2000);
    readings.readFor(2000);
    EXPECT_TRUE(camera.ended);
    EXPECT_TRUE(readings.ended);
}

} // namespace
