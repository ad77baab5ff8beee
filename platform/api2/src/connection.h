#pragma once

#include "eventqueue.h"
#include "latestsensors.h"
#include "link.h"
#include "robotdata.h"
#include "robotmirror.h"

#include <QCborMap>
#include <QString>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <string>

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

// One connection to the server as the devices see it: the link that keeps
// the socket, the robot's values as last received, and the events waiting
// for processEvents(). It turns the server's messages into values and events
// through the codec. Everything public is safe from any thread.
class Connection : private Link::Listener
{
public:
    explicit Connection(std::string name);
    ~Connection() override;

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setId(int id) { id_ = id; }
    int id() const { return id_; }

    void setAddress(const std::string& address) { link_.setAddress(address); }
    std::string address() const { return link_.address(); }
    void setAutoReconnect(bool enabled) { link_.setAutoReconnect(enabled); }
    bool autoReconnect() const { return link_.autoReconnect(); }
    void connectToServer(bool blocking) { link_.connectToServer(blocking); }
    void disconnectFromServer() { link_.disconnectFromServer(); }
    bool isConnected() const { return link_.isConnected(); }

    // Encodes and sends at once from the calling thread; false when not
    // connected or the connection is congested.
    bool send(const QCborMap& message) { return link_.send(message); }

    // Whether some device wants the data of a topic on this connection.
    void setWanted(Topic topic, bool wanted);
    // How often the server is asked to send the state (ms, 0: every step);
    // asked again on every connection.
    void setStateInterval(int milliseconds);
    int stateInterval() const { return stateInterval_; }

    // Calls f with the values of the newest state message.
    template <typename F>
    auto withSensors(F f) const
    {
        return sensors_.with(f);
    }
    Sensors sensors() const
    {
        return sensors_.with([](const Sensors& s) { return s; });
    }
    Image latestImage() const { return mirror_.image(); }
    quint64 latestImageSeq() const { return mirror_.imageSeq(); }
    std::shared_ptr<const LaserRangeFinderReadings> latestScan() const { return mirror_.scan(); }
    bool jsonMessage(int number, std::string* json, std::string* data) const
    {
        return mirror_.jsonMessage(number, json, data);
    }

    std::deque<Event> takeEvents() { return events_.take(); }

    // Dispatch bookkeeping, used only by the thread that calls processEvents.
    struct DispatchState
    {
        bool haveBumper = false;
        bool bumper = false;
        bool haveInputs = false;
        std::array<int, NumDigitalInputs> din{};
        unsigned imageWidth = 0;
        unsigned imageHeight = 0;
    };
    DispatchState dispatch;

private:
    // Link::Listener, on the link's I/O thread.
    void linkReady() override;
    void linkMessage(const QCborMap& message) override;
    void linkState(const QByteArray& payload) override;
    void linkLost() override;

    void handleRobot(const QCborMap& message);
    void handleScan(const QCborMap& message);
    void handleImage(const QCborMap& message);
    void handleInfo(const QCborMap& message);
    void handleJsonMessage(const QCborMap& message);
    void refused(const char* type, const QString& error);
    bool wanted(Topic topic) const { return wanted_[size_t(topic)]; }

    int id_ = 0;
    std::array<std::atomic<bool>, 2> wanted_{};  // by Topic
    std::atomic<int> stateInterval_{0};
    EventQueue events_;
    LatestSensors sensors_;
    RobotMirror mirror_;
    Link link_;  // last: its thread uses the members above
};

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
