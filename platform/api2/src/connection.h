#pragma once

#include "zor/kestro/api2/com.h"
#include "zor/kestro/api2/laserrangefinderreadings.h"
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

constexpr int NumAnalogInputs = 8;
constexpr int NumDigitalInputs = 8;
constexpr int NumDigitalOutputs = 8;
constexpr int NumRelays = 2;
constexpr int NumDistanceSensors = 9;
constexpr int NumChargers = 2;

// The robot's values as last received.
struct Sensors
{
    quint64 seq = 0;
    double x = 0.0, y = 0.0, phi = 0.0;
    float vx = 0.0f, vy = 0.0f, omega = 0.0f;
    bool bumper = false;
    std::array<float, NumAnalogInputs> ain{};
    std::array<int, NumDigitalInputs> din{};
    std::array<int, NumDigitalOutputs> dout{};
    std::array<int, NumRelays> relays{};
    std::array<float, NumDistanceSensors> dist{};
    std::array<float, NumDistanceSensors> distv{};
    float voltage = 0.0f;
    float current = 0.0f;
    bool extPower = false;
    int numChargers = 0;
    std::string batteryType;
    bool batteryLow = false;
    int batteryLowShutdownCounter = 0;
    struct Charger
    {
        unsigned time = 0;
        float voltage = 0.0f;
        float current = 0.0f;
        float temp1 = 0.0f;
        float temp2 = 0.0f;
        int stateNumber = 0;
        std::string state;
        int version[3] = {0, 0, 0};
    };
    std::array<Charger, NumChargers> chargers;
};

struct Image
{
    quint64 seq = 0;  // local number, counts every image this connection received
    QByteArray jpeg;
    unsigned width = 0;
    unsigned height = 0;
    double fps = 0.0;
};

struct Layout
{
    double rb = 0.0, rw = 0.0, gear = 0.0;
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
    Layout layout;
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
