#pragma once

#include "zor/kestro/api2/com.h"
#include "zor/rpc/protocol.h"

#include "backoff.h"
#include "eventqueue.h"

#include <QByteArray>
#include <QCborMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

// The socket to the server and its state machine, run by an I/O thread of its
// own (POSIX sockets and poll): resolving and connecting, the exchange of
// hellos, reading frames, writing what waits, and connecting again after the
// back-off. Connection changes, failures and log lines go to the event
// queue; messages go to the listener. Everything public is safe from any
// thread.
class Link
{
public:
    // Called on the I/O thread.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        // The server's hello arrived; send() works from now on. Called before
        // the link counts as connected and queues Connected.
        virtual void linkReady() = 0;
        // A message after the hello.
        virtual void linkMessage(const QCborMap& message) = 0;
        // A "state" message after the hello, as the payload that was
        // received: well-formed CBOR, not decoded yet.
        virtual void linkState(const QByteArray& payload) = 0;
        // An established connection broke (not one closed on request).
        virtual void linkLost() = 0;
    };

    // Starts the I/O thread; the listener and the queue must outlive the link.
    Link(std::string name, Listener& listener, EventQueue& events);
    ~Link();

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void setAddress(const std::string& address);
    std::string address() const;
    void setAutoReconnect(bool enabled);
    bool autoReconnect() const;
    void connectToServer(bool blocking);
    void disconnectFromServer();
    bool isConnected() const;

    // Encodes and sends at once from the calling thread; false when not
    // connected or the connection is congested.
    bool send(const QCborMap& message);

private:
    enum class Phase { Idle, Connecting, Handshake, Connected };
    using Clock = std::chrono::steady_clock;

    void run();
    void wake();
    void startConnect();
    void finishConnect();
    void onHandshakeDone();
    void readSocket();
    void writePending();
    void closeSocket();
    void failAttempt(Com::Error error, const std::string& text);
    void connectionLost(const std::string& text);
    // Whether to try again; forgets the wish to be connected when not.
    bool takeRetry(bool attemptFinished);
    int pollTimeoutMs() const;
    int socket() const;

    std::string name_;
    Listener& listener_;
    EventQueue& events_;

    // Control, guarded by controlMutex_.
    mutable std::mutex controlMutex_;
    std::condition_variable attemptDone_;
    std::string address_;
    bool autoReconnect_ = false;
    bool wantConnected_ = false;
    bool stop_ = false;
    quint64 attempts_ = 0;  // finished attempts

    // I/O thread only.
    Phase phase_ = Phase::Idle;
    Clock::time_point nextAttempt_{};
    Clock::time_point deadline_{};
    Backoff backoff_;
    bool failureReported_ = false;
    zor::rpc::protocol::FrameDecoder decoder_;

    // Socket and outgoing bytes, guarded by writeMutex_.
    mutable std::mutex writeMutex_;
    int fd_ = -1;
    bool ready_ = false;  // handshake done; others may send
    QByteArray outBuffer_;

    std::atomic<bool> connected_{false};
    int wakeFd_ = -1;
    std::thread thread_;
};

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
