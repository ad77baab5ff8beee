#pragma once

#include "zor/kestro/api2/comid.h"

#include <memory>
#include <string>

namespace zor {
namespace kestro {
namespace api2 {

namespace detail {
class Connection;
} // namespace detail

// One connection to the robot's RPC server. The connection is kept by an I/O
// thread of the library; getters and setters of this class and of the device
// classes are safe from any thread. Events are delivered only from within
// processEvents(), on the thread that calls it.
class Com
{
public:
    enum Error {
        NoError = 0,
        ConnectionRefused,   // no server at the address
        ConnectionLost,      // an established connection broke
        ProtocolError,       // the server spoke something we do not understand
        HostNotFound,        // the address text could not be resolved
        Timeout,             // connecting took too long
    };

    // name: how this client introduces itself to the server; null or empty
    // gives the program's name.
    explicit Com(const char* name = nullptr);
    virtual ~Com();

    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    ComId id() const;

    // "host:port", "host" (port 12080) or an empty text / null for the
    // default 127.0.0.1:12080. Takes effect at the next connection attempt.
    void setAddress(const char* address);
    std::string address() const;

    // With auto-reconnect the library keeps trying to reach the server, with a
    // back-off that grows from 100 ms to at most 2 s, and reconnects after a
    // lost connection.
    void setAutoReconnectEnabled(bool enabled);
    bool isAutoReconnectEnabled() const;

    // How often the server sends the robot's state (the readings), in ms:
    // about every that many ms (0 to 60000; the value is clamped), or at
    // every step of the robot, as by default, with 0. Kept for later
    // connections. A client that takes the readings only now and then
    // saves the wake-ups of the states it would throw away.
    void setStateInterval(int milliseconds);
    int stateInterval() const;

    // Starts connecting. false returns at once; true waits until the
    // connection is established or the attempt failed (at most 5 s).
    void connectToServer(bool isBlocking = false);
    void disconnectFromServer();
    bool isConnected() const;

    // Delivers the pending events of this connection and of the devices bound
    // to it, on the calling thread.
    void processEvents();

    // The last JSON message with the given number that the server published
    // (for example 37, the image information). False when none was received
    // on the current connection.
    bool jsonMessage(int number, std::string* json, std::string* data = nullptr) const;

    // Events, called from within processEvents().
    virtual void errorEvent(Error error, const char* errorString);
    virtual void connectedEvent();
    virtual void disconnectedEvent();
    virtual void logEvent(const char* message, int level);

private:
    std::shared_ptr<detail::Connection> connection_;
};

// Releases everything the library holds (I/O threads, buffers). Called once
// after all Com and device objects are gone.
void shutdown();

} // namespace api2
} // namespace kestro
} // namespace zor
