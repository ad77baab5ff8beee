#pragma once

#include "zor/kestro/api2/com.h"
#include "zor/kestro/api2/laserrangefinderreadings.h"
#include "zor/kestro/rpc/codec.h"
#include "zor/rpc/protocol.h"

#include <QByteArray>
#include <QCborMap>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

namespace codec = zor::kestro::rpc::codec;

using codec::NumAnalogInputs;
using codec::NumChargers;
using codec::NumDigitalInputs;
using codec::NumDigitalOutputs;
using codec::NumDistanceSensors;
using codec::NumRelays;

// The robot's values as last received.
using Sensors = codec::Sensors;

struct Image
{
    quint64 seq = 0;  // local number, counts every image this connection received
    QByteArray jpeg;
    unsigned width = 0;
    unsigned height = 0;
    double fps = 0.0;
};

// Something that happened on the connection, delivered by processEvents().
struct Event
{
    enum Type { Connected, Disconnected, Error, Log, Readings, Scan, ImageReceived, Info, LayoutChanged };
    explicit Event(Type type = Log) : type(type) {}

    Type type;
    Com::Error error = Com::NoError;
    std::string text;
    int level = 0;
    std::shared_ptr<const Sensors> sensors;
    std::shared_ptr<const LaserRangeFinderReadings> scan;
    Image image;
    int which = 0;  // Info: 0 controller, 1 tool charger
    QByteArray info;
    codec::Robot layout;
};

enum class Topic { Camera, Scan };

// One connection to the server, kept by an I/O thread of its own (POSIX
// sockets and poll). Everything public is safe from any thread.
class Connection
{
public:
    Connection(std::string name);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setId(int id) { id_ = id; }
    int id() const { return id_; }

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

    // Whether some device wants the data of a topic on this connection.
    void setWanted(Topic topic, bool wanted);

    template <typename F>
    auto withSensors(F f) const
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        return f(sensors_);
    }
    Image latestImage() const;
    quint64 latestImageSeq() const;
    std::shared_ptr<const LaserRangeFinderReadings> latestScan() const;
    bool jsonMessage(int number, std::string* json, std::string* data) const;

    std::deque<Event> takeEvents();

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
    void handleMessage(const QCborMap& message);
    void handleState(const QCborMap& message);
    void handleScan(const QCborMap& message);
    void handleImage(const QCborMap& message);
    void handleRobot(const QCborMap& message);
    void handleInfo(const QCborMap& message);
    void handleJsonMessage(const QCborMap& message);
    void refused(const QString& type, const QString& error);
    void push(Event event);
    void log(const std::string& text, int level);
    void sendWantedTopics();
    int pollTimeoutMs() const;

    int id_ = 0;
    std::string name_;

    // Control, guarded by controlMutex_.
    mutable std::mutex controlMutex_;
    std::condition_variable attemptDone_;
    std::string address_;
    bool autoReconnect_ = false;
    bool wantConnected_ = false;
    bool stop_ = false;
    quint64 attempts_ = 0;   // finished attempts
    std::map<Topic, bool> wanted_;

    // I/O thread only.
    Phase phase_ = Phase::Idle;
    Clock::time_point nextAttempt_{};
    Clock::time_point deadline_{};
    std::chrono::milliseconds backoff_{100};
    bool failureReported_ = false;
    zor::rpc::protocol::FrameDecoder decoder_;
    Sensors decoded_;  // the values decoded so far, published to sensors_

    // Socket and outgoing bytes, guarded by writeMutex_.
    mutable std::mutex writeMutex_;
    int fd_ = -1;
    bool ready_ = false;  // handshake done; others may send
    QByteArray outBuffer_;
    std::atomic<bool> connected_{false};

    // Received state and pending events, guarded by stateMutex_.
    mutable std::mutex stateMutex_;
    Sensors sensors_;
    Image image_;
    quint64 imageCounter_ = 0;
    std::shared_ptr<const LaserRangeFinderReadings> scan_;
    std::map<int, std::pair<std::string, std::string>> jsonMessages_;
    std::deque<Event> events_;

    int wakeFd_ = -1;
    std::thread thread_;
};

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
