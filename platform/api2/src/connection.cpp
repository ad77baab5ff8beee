#include "connection.h"

#include <QCborArray>
#include <QCborValue>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

namespace proto = zor::rpc::protocol;
using namespace std::chrono_literals;

namespace {

constexpr auto ConnectTimeout = 3s;
constexpr auto HandshakeTimeout = 3s;
constexpr auto BackoffMin = 100ms;
constexpr auto BackoffMax = 2000ms;
constexpr auto BlockingConnectLimit = 5s;
// More than this waiting to be sent means the server does not read.
constexpr int MaxOutBuffer = 1024 * 1024;
// Events beyond this, when nobody calls processEvents, drop the oldest.
constexpr size_t MaxEvents = 256;

struct HostPort
{
    std::string host;
    std::string port;
};

// "host:port", "[v6]:port", "host" or "" (127.0.0.1:12080).
HostPort splitAddress(const std::string& text)
{
    HostPort hp{"127.0.0.1", std::to_string(proto::DefaultPort)};
    if (text.empty()) {
        return hp;
    }
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close != std::string::npos) {
            hp.host = text.substr(1, close - 1);
            if (close + 1 < text.size() && text[close + 1] == ':') {
                hp.port = text.substr(close + 2);
            }
            return hp;
        }
    }
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos && text.find(':') == colon) {
        hp.host = text.substr(0, colon);
        hp.port = text.substr(colon + 1);
        if (hp.host.empty()) {
            hp.host = "127.0.0.1";
        }
    } else {
        hp.host = text;  // a host name or a bare IPv6 address
    }
    return hp;
}

std::string errorText(int error)
{
    return std::strerror(error);
}

QCborMap subscribeMessage(Topic topic, bool on)
{
    return proto::subscribeMessage(
        QString::fromLatin1(topic == Topic::Camera ? proto::topic::Camera : proto::topic::Scan), on);
}

} // namespace

Connection::Connection(std::string name) : name_(std::move(name))
{
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

Connection::~Connection()
{
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        stop_ = true;
    }
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

void Connection::setAddress(const std::string& address)
{
    std::lock_guard<std::mutex> lock(controlMutex_);
    address_ = address;
}

std::string Connection::address() const
{
    std::lock_guard<std::mutex> lock(controlMutex_);
    return address_;
}

void Connection::setAutoReconnect(bool enabled)
{
    std::lock_guard<std::mutex> lock(controlMutex_);
    autoReconnect_ = enabled;
}

bool Connection::autoReconnect() const
{
    std::lock_guard<std::mutex> lock(controlMutex_);
    return autoReconnect_;
}

void Connection::connectToServer(bool blocking)
{
    quint64 attemptsBefore;
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        wantConnected_ = true;
        attemptsBefore = attempts_;
    }
    wake();
    if (!blocking) {
        return;
    }
    std::unique_lock<std::mutex> lock(controlMutex_);
    attemptDone_.wait_for(lock, BlockingConnectLimit, [&] {
        return connected_.load() || attempts_ > attemptsBefore || stop_;
    });
}

void Connection::disconnectFromServer()
{
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        wantConnected_ = false;
    }
    wake();
}

bool Connection::isConnected() const
{
    return connected_.load();
}

bool Connection::send(const QCborMap& message)
{
    const QByteArray frame = proto::encodeFrame(message);
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (!ready_ || fd_ < 0) {
        return false;
    }
    if (outBuffer_.size() + frame.size() > MaxOutBuffer) {
        return false;
    }
    if (!outBuffer_.isEmpty()) {
        outBuffer_.append(frame);
        return true;  // the I/O thread is already waiting to write
    }
    const ssize_t n = ::send(fd_, frame.constData(), size_t(frame.size()),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == frame.size()) {
        return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;  // the I/O thread will notice the broken connection
    }
    outBuffer_.append(frame.constData() + std::max<ssize_t>(n, 0),
                      frame.size() - int(std::max<ssize_t>(n, 0)));
    wake();
    return true;
}

void Connection::setWanted(Topic topic, bool wanted)
{
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        if (wanted_[topic] == wanted) {
            return;
        }
        wanted_[topic] = wanted;
    }
    if (!wanted) {
        // A device bound later must not see old data.
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (topic == Topic::Camera) {
            image_ = Image();
        } else {
            scan_.reset();
        }
    }
    send(subscribeMessage(topic, wanted));
}

void Connection::sendWantedTopics()
{
    std::map<Topic, bool> wanted;
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        wanted = wanted_;
    }
    for (const auto& [topic, on] : wanted) {
        if (on) {
            send(subscribeMessage(topic, true));
        }
    }
}

Image Connection::latestImage() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return image_;
}

quint64 Connection::latestImageSeq() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return image_.seq;
}

std::shared_ptr<const LaserRangeFinderReadings> Connection::latestScan() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return scan_;
}

bool Connection::jsonMessage(int number, std::string* json, std::string* data) const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto it = jsonMessages_.find(number);
    if (it == jsonMessages_.end()) {
        return false;
    }
    if (json) {
        *json = it->second.first;
    }
    if (data) {
        *data = it->second.second;
    }
    return true;
}

std::deque<Event> Connection::takeEvents()
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::deque<Event> events;
    events.swap(events_);
    return events;
}

void Connection::push(Event event)
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Readings, scans and images: only the newest one waits.
    if (event.type == Event::Readings || event.type == Event::Scan
        || event.type == Event::ImageReceived) {
        for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
            if (it->type == Event::Connected || it->type == Event::Disconnected) {
                break;
            }
            if (it->type == event.type) {
                *it = std::move(event);
                return;
            }
        }
    }
    if (events_.size() >= MaxEvents) {
        events_.pop_front();
    }
    events_.push_back(std::move(event));
}

void Connection::log(const std::string& text, int level)
{
    Event event;
    event.type = Event::Log;
    event.text = text;
    event.level = level;
    push(std::move(event));
}

void Connection::wake()
{
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        ssize_t n = ::write(wakeFd_, &one, sizeof one);
        (void)n;
    }
}

int Connection::pollTimeoutMs() const
{
    Clock::time_point until;
    switch (phase_) {
    case Phase::Idle:
        if (nextAttempt_ == Clock::time_point{}) {
            return -1;
        }
        until = nextAttempt_;
        break;
    case Phase::Connecting:
    case Phase::Handshake:
        until = deadline_;
        break;
    case Phase::Connected:
        return -1;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return int(std::max<long long>(0, ms.count() + 1));
}

void Connection::run()
{
    for (;;) {
        bool stop, want;
        {
            std::lock_guard<std::mutex> lock(controlMutex_);
            stop = stop_;
            want = wantConnected_;
        }
        if (stop) {
            break;
        }
        if (!want && phase_ != Phase::Idle) {
            const bool wasConnected = phase_ == Phase::Connected;
            closeSocket();
            if (wasConnected) {
                log("Disconnected on request", 1);
                push(Event{Event::Disconnected});
            }
            nextAttempt_ = {};
        }
        if (want && phase_ == Phase::Idle
            && (nextAttempt_ == Clock::time_point{} || Clock::now() >= nextAttempt_)) {
            startConnect();
            continue;
        }
        if (phase_ != Phase::Idle && phase_ != Phase::Connected && Clock::now() >= deadline_) {
            if (phase_ == Phase::Connecting) {
                failAttempt(Com::Timeout, "connecting timed out");
            } else {
                failAttempt(Com::ProtocolError, "the server did not say hello");
            }
            continue;
        }

        pollfd fds[2];
        int count = 0;
        fds[count++] = {wakeFd_, POLLIN, 0};
        if (phase_ != Phase::Idle) {
            short events = 0;
            if (phase_ == Phase::Connecting) {
                events = POLLOUT;
            } else {
                events = POLLIN;
                std::lock_guard<std::mutex> lock(writeMutex_);
                if (!outBuffer_.isEmpty()) {
                    events |= POLLOUT;
                }
            }
            int fd;
            {
                std::lock_guard<std::mutex> lock(writeMutex_);
                fd = fd_;
            }
            fds[count++] = {fd, events, 0};
        }
        const int timeout = want || phase_ != Phase::Idle ? pollTimeoutMs() : -1;
        const int n = ::poll(fds, nfds_t(count), timeout);
        if (n < 0 && errno != EINTR) {
            log("poll failed: " + errorText(errno), 0);
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            while (::read(wakeFd_, &value, sizeof value) > 0) {
            }
        }
        if (count < 2 || n <= 0) {
            continue;
        }
        const short revents = fds[1].revents;
        if (phase_ == Phase::Connecting) {
            if (revents & (POLLOUT | POLLERR | POLLHUP)) {
                finishConnect();
            }
            continue;
        }
        if (revents & (POLLIN | POLLERR | POLLHUP)) {
            readSocket();
        }
        if (phase_ != Phase::Idle && (revents & POLLOUT)) {
            writePending();
        }
    }
    closeSocket();
}

void Connection::startConnect()
{
    const HostPort hp = splitAddress(address());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &result);
    if (rc != 0 || !result) {
        failAttempt(Com::HostNotFound,
                    "cannot resolve " + hp.host + ":" + hp.port + ": " + ::gai_strerror(rc));
        return;
    }
    const int fd = ::socket(result->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::freeaddrinfo(result);
        failAttempt(Com::ConnectionRefused, "cannot create a socket: " + errorText(errno));
        return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int r = ::connect(fd, result->ai_addr, result->ai_addrlen);
    const int connectErrno = errno;
    ::freeaddrinfo(result);
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        fd_ = fd;
        ready_ = false;
        outBuffer_.clear();
    }
    log("Connecting to " + hp.host + ":" + hp.port, 2);
    if (r == 0) {
        finishConnect();
        return;
    }
    if (connectErrno != EINPROGRESS) {
        failAttempt(Com::ConnectionRefused,
                    "cannot connect to " + hp.host + ":" + hp.port + ": " + errorText(connectErrno));
        return;
    }
    phase_ = Phase::Connecting;
    deadline_ = Clock::now() + ConnectTimeout;
}

void Connection::finishConnect()
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        fd = fd_;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
    }
    if (error != 0) {
        failAttempt(error == ECONNREFUSED ? Com::ConnectionRefused : Com::ConnectionLost,
                    "cannot connect to " + address() + ": " + errorText(error));
        return;
    }
    decoder_ = proto::FrameDecoder(proto::DefaultMaxFrameSize);
    const QByteArray hello = proto::encodeFrame(
        proto::helloMessage(QStringLiteral("client"), QString::fromStdString(name_)));
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        outBuffer_ = hello;
    }
    writePending();
    phase_ = Phase::Handshake;
    deadline_ = Clock::now() + HandshakeTimeout;
}

void Connection::onHandshakeDone()
{
    {
        decoded_ = Sensors();
        std::lock_guard<std::mutex> lock(stateMutex_);
        sensors_ = Sensors();
        jsonMessages_.clear();
        scan_.reset();
        image_ = Image();
    }
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        ready_ = true;
    }
    phase_ = Phase::Connected;
    backoff_ = BackoffMin;
    failureReported_ = false;
    sendWantedTopics();
    connected_ = true;
    log("Connected to " + address(), 1);
    push(Event{Event::Connected});
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        ++attempts_;
    }
    attemptDone_.notify_all();
}

void Connection::readSocket()
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        fd = fd_;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            decoder_.append(buffer, n);
            if (size_t(n) < sizeof buffer) {
                break;
            }
            continue;
        }
        if (n == 0) {
            connectionLost("the server closed the connection");
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        connectionLost("reading failed: " + errorText(errno));
        return;
    }
    QCborMap message;
    for (;;) {
        const auto result = decoder_.next(&message);
        if (result == proto::FrameDecoder::Result::NeedMore) {
            break;
        }
        if (result == proto::FrameDecoder::Result::Error) {
            const std::string text = "malformed data from the server: "
                                     + decoder_.errorString().toStdString();
            if (phase_ == Phase::Handshake) {
                failAttempt(Com::ProtocolError, text);
            } else {
                Event error{Event::Error};
                error.error = Com::ProtocolError;
                error.text = text;
                push(std::move(error));
                connectionLost(text);
            }
            return;
        }
        if (phase_ == Phase::Handshake) {
            QString error;
            if (!proto::checkHello(message, QStringLiteral("server"), &error)) {
                failAttempt(Com::ProtocolError, "handshake failed: " + error.toStdString());
                return;
            }
            onHandshakeDone();
            continue;
        }
        handleMessage(message);
    }
}

void Connection::writePending()
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    while (!outBuffer_.isEmpty() && fd_ >= 0) {
        const ssize_t n = ::send(fd_, outBuffer_.constData(), size_t(outBuffer_.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outBuffer_.remove(0, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;  // would block, or an error the next read reports
    }
}

void Connection::closeSocket()
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    ready_ = false;
    outBuffer_.clear();
    connected_ = false;
    phase_ = Phase::Idle;
}

void Connection::failAttempt(Com::Error error, const std::string& text)
{
    closeSocket();
    bool retry;
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        retry = autoReconnect_ && wantConnected_;
        if (!retry) {
            wantConnected_ = false;
        }
        ++attempts_;
    }
    attemptDone_.notify_all();
    // Report the first failure of a series; the retries only at level 2.
    if (!failureReported_) {
        failureReported_ = true;
        Event event{Event::Error};
        event.error = error;
        event.text = text;
        push(std::move(event));
        log(text, 1);
    } else {
        log(text, 2);
    }
    if (retry) {
        nextAttempt_ = Clock::now() + backoff_;
        backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, BackoffMax);
    } else {
        nextAttempt_ = {};
    }
}

void Connection::connectionLost(const std::string& text)
{
    closeSocket();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        jsonMessages_.clear();
    }
    log("Connection lost: " + text, 1);
    push(Event{Event::Disconnected});
    bool retry;
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        retry = autoReconnect_ && wantConnected_;
        if (!retry) {
            wantConnected_ = false;
        }
    }
    backoff_ = BackoffMin;
    nextAttempt_ = retry ? Clock::now() + backoff_ : Clock::time_point{};
}

void Connection::handleMessage(const QCborMap& message)
{
    const QString type = proto::messageType(message);
    if (type == QLatin1String(proto::type::State)) {
        handleState(message);
    } else if (type == QLatin1String(proto::type::Image)) {
        handleImage(message);
    } else if (type == QLatin1String(proto::type::Scan)) {
        handleScan(message);
    } else if (type == QLatin1String(proto::type::Info)) {
        handleInfo(message);
    } else if (type == QLatin1String(proto::type::Robot)) {
        handleRobot(message);
    } else if (type == QLatin1String(proto::type::JsonMessage)) {
        handleJsonMessage(message);
    }
    // Anything else is from a newer server and ignored.
}

void Connection::refused(const QString& type, const QString& error)
{
    log(QStringLiteral("ignoring a malformed \"%1\" message from the server: %2")
            .arg(type, error)
            .toStdString(),
        1);
}

void Connection::handleState(const QCborMap& message)
{
    QString error;
    if (!codec::decodeState(message, &decoded_, &error)) {
        refused(QLatin1String(proto::type::State), error);
        return;
    }
    auto snapshot = std::make_shared<const Sensors>(decoded_);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        sensors_ = *snapshot;
    }
    Event event{Event::Readings};
    event.sensors = std::move(snapshot);
    push(std::move(event));
}

void Connection::handleRobot(const QCborMap& message)
{
    Event event{Event::LayoutChanged};
    QString error;
    if (!codec::decodeRobot(message, &event.layout, &error)) {
        refused(QLatin1String(proto::type::Robot), error);
        return;
    }
    for (int i = 0; i < NumChargers; ++i) {
        for (int k = 0; k < 3; ++k) {
            decoded_.chargers[size_t(i)].version[k] = event.layout.chargerVersions[size_t(i)][size_t(k)];
        }
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (int i = 0; i < NumChargers; ++i) {
            std::copy_n(decoded_.chargers[size_t(i)].version, 3, sensors_.chargers[size_t(i)].version);
        }
    }
    push(std::move(event));
}

void Connection::handleInfo(const QCborMap& message)
{
    codec::Info info;
    QString error;
    if (!codec::decodeInfo(message, &info, &error)) {
        refused(QLatin1String(proto::type::Info), error);
        return;
    }
    Event event{Event::Info};
    event.which = info.which == codec::Info::ToolCharger ? 1 : 0;
    event.info = info.json;
    push(std::move(event));
}

void Connection::handleJsonMessage(const QCborMap& message)
{
    int number = 0;
    QByteArray json, data;
    QString error;
    if (!proto::readJsonMessage(message, &number, &json, &data, &error)) {
        refused(QLatin1String(proto::type::JsonMessage), error);
        return;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    jsonMessages_[number] = {json.toStdString(), data.toStdString()};
}

void Connection::handleScan(const QCborMap& message)
{
    auto scan = std::make_shared<LaserRangeFinderReadings>();
    QString error;
    if (!codec::decodeScan(message, scan.get(), &error)) {
        refused(QLatin1String(proto::type::Scan), error);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        if (!wanted_[Topic::Scan]) {
            return;  // arrived after the scanner was released
        }
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        scan_ = scan;
    }
    Event event{Event::Scan};
    event.scan = std::move(scan);
    push(std::move(event));
}

void Connection::handleImage(const QCborMap& message)
{
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        if (!wanted_[Topic::Camera]) {
            return;  // arrived after the camera was released
        }
    }
    codec::Image frame;
    QString error;
    if (!codec::decodeImage(message, &frame, &error)) {
        refused(QLatin1String(proto::type::Image), error);
        return;
    }
    Image image;
    image.jpeg = frame.jpeg;
    image.width = frame.width;
    image.height = frame.height;
    image.fps = frame.fps;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        image.seq = ++imageCounter_;
        image_ = image;
    }
    Event event{Event::ImageReceived};
    event.image = std::move(image);
    push(std::move(event));
}

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
