/*
 * Runs a loop on the I/O thread that takes a connection from idle through connecting and the hello
 * exchange to connected, and back to idle when it ends. Requests to connect, disconnect or stop
 * are flags under controlMutex_, which the loop rereads each round after being woken through an
 * eventfd. send() is different: it writes to the socket from the caller's thread, so the
 * descriptor and the outgoing bytes have their own writeMutex_. Received bytes pass through
 * decoder_ to the listener. The phase and the retry times belong to the I/O thread and need no
 * lock.
 */
#include "link.h"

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
// Shorter than the two phases together: connecting and the hello may take 3 s each, so a blocking
// call can return while the attempt still runs.
constexpr auto BlockingConnectLimit = 5s;
// More than this waiting to be sent means the server does not read.
constexpr int MaxOutBuffer = 1024 * 1024;

// The port stays text because getaddrinfo takes it that way.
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
    // Brackets separate an IPv6 address from its port: in "[::1]:9000" the bracket closes at index
    // 4, so the host is the 3 characters from index 1 and the port starts at index 6.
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
    // Exactly one colon means host and port. "robot:9000" is split at index 5, while "::1" has its
    // first and last colon at different places and is kept whole as a host.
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

} // namespace

Link::Link(std::string name, Listener& listener, EventQueue& events)
    : name_(std::move(name)), listener_(listener), events_(events), backoff_(BackoffMin, BackoffMax)
{
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Started last, because run() uses wakeFd_ and the other members at once.
    thread_ = std::thread([this] { run(); });
}

// The thread must be joined before wakeFd_ is closed, since run() polls it until it sees stop_.
// The socket is closed by run() itself on its way out, without a Disconnected event.
Link::~Link()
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

// Takes effect at the next attempt, when startConnect() reads it; an existing connection stays as
// it is.
void Link::setAddress(const std::string& address)
{
    std::lock_guard<std::mutex> lock(controlMutex_);
    address_ = address;
}

std::string Link::address() const
{
    std::lock_guard<std::mutex> lock(controlMutex_);
    return address_;
}

// Needs no wake(): the value is read in takeRetry(), when an attempt or a connection ends.
void Link::setAutoReconnect(bool enabled)
{
    std::lock_guard<std::mutex> lock(controlMutex_);
    autoReconnect_ = enabled;
}

bool Link::autoReconnect() const
{
    std::lock_guard<std::mutex> lock(controlMutex_);
    return autoReconnect_;
}

// Blocking waits for an outcome, not for success: it also returns after a failed attempt or at the
// time limit, so the caller has to ask isConnected().
void Link::connectToServer(bool blocking)
{
    quint64 attemptsBefore;
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        wantConnected_ = true;
        // Noted before the wake, so an attempt that finishes before the wait begins still counts
        // as newer.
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

// Returns before the socket is closed; the I/O thread does that on its next round.
void Link::disconnectFromServer()
{
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        wantConnected_ = false;
    }
    wake();
}

bool Link::isConnected() const
{
    return connected_.load();
}

bool Link::send(const QCborMap& message)
{
    const QByteArray frame = proto::encodeFrame(message);
    std::lock_guard<std::mutex> lock(writeMutex_);
    // Until the handshake is done only the hello may go out, so that it stays the first frame on
    // the connection.
    if (!ready_ || fd_ < 0) {
        return false;
    }
    // Counts the new frame too, so a single frame above the limit is refused even when nothing
    // waits.
    if (outBuffer_.size() + frame.size() > MaxOutBuffer) {
        return false;
    }
    // Writing directly here would put this frame ahead of, or in the middle of, the bytes still
    // waiting.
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
    // Queues what the socket did not take: if 300 of 1000 bytes went out, the last 700 wait. When
    // the call would block, n is -1, the maximum makes it 0 and the whole frame waits.
    outBuffer_.append(frame.constData() + std::max<ssize_t>(n, 0),
                      frame.size() - int(std::max<ssize_t>(n, 0)));
    // The current poll may not be watching for writability, as the buffer was empty when it began.
    wake();
    return true;
}

// Adds to the eventfd's counter, which stays readable until run() drains it. A wake just before
// poll is therefore not lost, and several wakes merge into one.
void Link::wake()
{
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        ssize_t n = ::write(wakeFd_, &one, sizeof one);
        (void)n;
    }
}

int Link::pollTimeoutMs() const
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
    // The cast cuts off fractions, so 1 is added to avoid waking just before the time and
    // spinning: 99.6 ms left gives 99, then 100. A time long past gives 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return int(std::max<long long>(0, ms.count() + 1));
}

void Link::run()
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
        // Also ends an attempt still under way, but only an established connection yields a
        // Disconnected event. The listener's linkLost() is not called here.
        if (!want && phase_ != Phase::Idle) {
            const bool wasConnected = phase_ == Phase::Connected;
            closeSocket();
            if (wasConnected) {
                events_.log("Disconnected on request", 1);
                events_.push(Event{Event::Disconnected});
            }
            nextAttempt_ = {};
        }
        // An empty nextAttempt_ means that no back-off applies, so a wanted connection starts at
        // once.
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
            // Connecting: wait until writable. Then read, and write what waits.
            short events = POLLOUT;
            // Held just while the poll set is built. It is released before poll, or send() would
            // block for as long as the poll waits.
            std::lock_guard<std::mutex> lock(writeMutex_);
            if (phase_ != Phase::Connecting) {
                // An idle socket is nearly always writable, so asking for POLLOUT with nothing to
                // send would make poll return at once, over and over.
                events = outBuffer_.isEmpty() ? POLLIN : POLLIN | POLLOUT;
            }
            fds[count++] = {fd_, events, 0};
        }
        // When no connection is wanted, a leftover nextAttempt_ must not end the wait; only wake()
        // does.
        const int timeout = want || phase_ != Phase::Idle ? pollTimeoutMs() : -1;
        const int n = ::poll(fds, nfds_t(count), timeout);
        if (n < 0 && errno != EINTR) {
            events_.log("Error: Link::run - poll failed: " + errorText(errno), 0);
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            // The first read sets the counter to zero and the next one fails because the
            // descriptor does not block. Undrained, it would make each poll return immediately.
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
        // Errors and hang-ups go to readSocket() as well, where recv tells the cause.
        if (revents & (POLLIN | POLLERR | POLLHUP)) {
            readSocket();
        }
        // readSocket() may have closed the connection, which leaves revents out of date.
        if (phase_ != Phase::Idle && (revents & POLLOUT)) {
            writePending();
        }
    }
    closeSocket();
}

// Name resolution blocks the I/O thread, and the connect timeout starts only after it.
void Link::startConnect()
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
    // Saved at once, because the calls that follow may change errno.
    const int connectErrno = errno;
    ::freeaddrinfo(result);
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        // Stored before the result is examined, so that failAttempt() can close the descriptor
        // through closeSocket().
        fd_ = fd;
        ready_ = false;
        outBuffer_.clear();
    }
    events_.log("Connecting to " + hp.host + ":" + hp.port, 2);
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

void Link::finishConnect()
{
    // Writability only says that connecting has ended; SO_ERROR says whether it succeeded.
    const int fd = socket();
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
    // A fresh decoder drops a partial frame left over from an earlier connection.
    decoder_ = proto::FrameDecoder(proto::DefaultMaxFrameSize);
    const QByteArray hello = proto::encodeFrame(
        proto::helloMessage(QStringLiteral("client"), QString::fromStdString(name_)));
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        // Put into the buffer directly, because send() refuses everything until ready_ is set.
        outBuffer_ = hello;
    }
    writePending();
    phase_ = Phase::Handshake;
    deadline_ = Clock::now() + HandshakeTimeout;
}

// The order matters: ready_ comes first so that linkReady() can already send, and its lock is
// released by then because send() takes it. connected_ and the Connected event follow once the
// listener is prepared.
void Link::onHandshakeDone()
{
    {
        std::lock_guard<std::mutex> lock(writeMutex_);
        ready_ = true;
    }
    phase_ = Phase::Connected;
    backoff_.reset();
    failureReported_ = false;
    listener_.linkReady();
    connected_ = true;
    events_.log("Connected to " + address(), 1);
    events_.push(Event{Event::Connected});
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        // Counted under controlMutex_ after connected_ is set, so a blocked connectToServer()
        // cannot miss the change between its check and its wait.
        ++attempts_;
    }
    attemptDone_.notify_all();
}

void Link::readSocket()
{
    const int fd = socket();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            decoder_.append(buffer, n);
            // A partly filled buffer means the socket is drained for now. Bytes arriving later
            // make poll return again, while a completely full buffer calls for another read.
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
    QByteArray payload;
    QString type;
    QString decodeError;
    QCborMap message;
    for (;;) {
        // State messages come many times a second and only the newest is
        // used: they are handed on undecoded.
        auto result = decoder_.nextPayload(&payload, &type);
        // During the handshake a state message takes the normal path instead, so that checkHello()
        // judges whatever comes first.
        if (result == proto::FrameDecoder::Result::Message && phase_ != Phase::Handshake
            && type == QLatin1String(proto::type::State)) {
            listener_.linkState(payload);
            continue;
        }
        if (result == proto::FrameDecoder::Result::Message) {
            if (!proto::decodePayload(payload, &message, &decodeError)) {
                result = proto::FrameDecoder::Result::Error;
            }
        }
        if (result == proto::FrameDecoder::Result::NeedMore) {
            break;
        }
        if (result == proto::FrameDecoder::Result::Error) {
            // The fault may lie in the framing, which decoder_ reports, or in the payload of a
            // well-framed message, which decodeError describes.
            const QString why = decoder_.hasError() ? decoder_.errorString() : decodeError;
            const std::string text = "malformed data from the server: " + why.toStdString();
            if (phase_ == Phase::Handshake) {
                failAttempt(Com::ProtocolError, text);
            } else {
                Event error{Event::Error};
                error.error = Com::ProtocolError;
                error.text = text;
                events_.push(std::move(error));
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
            // Frames that arrived together with the hello are still in the decoder and are handled
            // in the same loop.
            continue;
        }
        listener_.linkMessage(message);
    }
}

void Link::writePending()
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    while (!outBuffer_.isEmpty() && fd_ >= 0) {
        const ssize_t n = ::send(fd_, outBuffer_.constData(), size_t(outBuffer_.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // Drops only what was sent, so the rest keeps its order; while bytes remain, run()
            // keeps asking for POLLOUT.
            outBuffer_.remove(0, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;  // would block, or an error the next read reports
    }
}

// Closing under writeMutex_ keeps send() in another thread from using a descriptor number that is
// closed or already reused. Unsent bytes are dropped so they cannot precede the hello of the next
// connection. A second call does no harm.
void Link::closeSocket()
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

void Link::failAttempt(Com::Error error, const std::string& text)
{
    // Closed first, so the link is idle before takeRetry() wakes a blocked connectToServer().
    closeSocket();
    const bool retry = takeRetry(true);
    // Report the first failure of a series; the retries only at level 2.
    if (!failureReported_) {
        failureReported_ = true;
        Event event{Event::Error};
        event.error = error;
        event.text = text;
        events_.push(std::move(event));
        events_.log(text, 1);
    } else {
        events_.log(text, 2);
    }
    if (retry) {
        nextAttempt_ = Clock::now() + backoff_.next();
    } else {
        nextAttempt_ = {};
    }
}

void Link::connectionLost(const std::string& text)
{
    closeSocket();
    listener_.linkLost();
    events_.log("Connection lost: " + text, 1);
    events_.push(Event{Event::Disconnected});
    // Passes false because onHandshakeDone() already counted this attempt.
    const bool retry = takeRetry(false);
    backoff_.reset();
    nextAttempt_ = retry ? Clock::now() + backoff_.current() : Clock::time_point{};
}

bool Link::takeRetry(bool attemptFinished)
{
    bool retry;
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        retry = autoReconnect_ && wantConnected_;
        if (!retry) {
            // Otherwise run() would find a wanted connection with no back-off and start again at
            // once.
            wantConnected_ = false;
        }
        if (attemptFinished) {
            ++attempts_;
        }
    }
    if (attemptFinished) {
        attemptDone_.notify_all();
    }
    return retry;
}

// For the I/O thread, which alone replaces or closes fd_, so the returned value stays valid there
// after the lock is released.
int Link::socket() const
{
    std::lock_guard<std::mutex> lock(writeMutex_);
    return fd_;
}

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
