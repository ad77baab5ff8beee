/*
 * Turns what the link receives into stored values and queued events. The link calls linkReady(),
 * linkMessage(), linkState() and linkLost() on its I/O thread; the handlers decode a message, keep
 * the result in sensors_ or mirror_, and then queue an event for Com::processEvents(). A message
 * that fails to decode is logged and changes nothing. What the devices want, the topics and the
 * state interval, is remembered here and asked for again on every new connection.
 */
#include "connection.h"

#include "zor/rpc/protocol.h"

#include <algorithm>

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

namespace proto = zor::rpc::protocol;

namespace {

QCborMap subscribeMessage(Topic topic, bool on)
{
    return proto::subscribeMessage(
        QString::fromLatin1(topic == Topic::Camera ? proto::topic::Camera : proto::topic::Scan), on);
}

} // namespace

// State messages are decoded late, so the callback for sensors_ reports an error when the values
// are read rather than when they arrive.
Connection::Connection(std::string name)
    : sensors_([this](const QString& error) { refused(proto::type::State, error); }),
      link_(std::move(name), *this, events_)
{
}

// Members are destroyed in reverse order, so link_ goes first, while the members its thread uses
// still exist.
Connection::~Connection() = default;

void Connection::setWanted(Topic topic, bool wanted)
{
    // The exchange makes a repeated call do nothing. The flag changes before anything is sent, so
    // a request lost for want of a connection is made up for by linkReady().
    if (wanted_[size_t(topic)].exchange(wanted) == wanted) {
        return;
    }
    if (!wanted) {
        // A device bound later must not see old data.
        if (topic == Topic::Camera) {
            mirror_.clearImage();
        } else {
            mirror_.clearScan();
        }
    }
    send(subscribeMessage(topic, wanted));
}

void Connection::setStateInterval(int milliseconds)
{
    // Values outside the range are pulled to its nearer end, so -5 becomes 0. The comparison below
    // uses the clamped value.
    const int interval = std::clamp(milliseconds, 0, codec::MaxStateIntervalMs);
    if (stateInterval_.exchange(interval) != interval) {
        // Not connected: linkReady() asks.
        send(codec::encodeStateInterval(interval));
    }
}

void Connection::linkReady()
{
    // Old values go before the subscriptions are sent, so nothing from the previous connection can
    // wipe or mix with the new data.
    sensors_.clear();
    mirror_.clear();
    for (Topic topic : {Topic::Camera, Topic::Scan}) {
        if (wanted(topic)) {
            send(subscribeMessage(topic, true));
        }
    }
    // An interval of 0 needs no request on a fresh connection.
    if (const int interval = stateInterval_) {
        send(codec::encodeStateInterval(interval));
    }
}

void Connection::linkLost()
{
    // Only the JSON messages go at once. Sensor values, scan and picture stay readable until the
    // next linkReady().
    mirror_.clearJsonMessages();
}

void Connection::linkMessage(const QCborMap& message)
{
    const QString type = proto::messageType(message);
    if (type == QLatin1String(proto::type::Image)) {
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

void Connection::refused(const char* type, const QString& error)
{
    events_.log(QStringLiteral("ignoring a malformed \"%1\" message from the server: %2")
                    .arg(QLatin1String(type), error)
                    .toStdString(),
                1);
}

void Connection::linkState(const QByteArray& payload)
{
    // Decoded when the values are read (a getter, or processEvents()).
    sensors_.setState(payload);
    // The event carries no values; processEvents() reads the newest ones when it gets to it.
    events_.push(Event{Event::Readings});
}

void Connection::handleRobot(const QCborMap& message)
{
    Event event{Event::LayoutChanged};
    QString error;
    if (!codec::decodeRobot(message, &event.layout, &error)) {
        refused(proto::type::Robot, error);
        return;
    }
    // Stored before the event is queued, because Com::processEvents() reads the charger versions
    // from here, and before the move below empties the event that the lambda refers to.
    sensors_.change([&event](Sensors& s) {
        for (size_t i = 0; i < size_t(NumChargers); ++i) {
            const auto& version = event.layout.chargerVersions[i];
            std::copy(version.begin(), version.end(), s.chargers[i].version);
        }
    });
    events_.push(std::move(event));
}

void Connection::handleInfo(const QCborMap& message)
{
    codec::Info info;
    QString error;
    if (!codec::decodeInfo(message, &info, &error)) {
        refused(proto::type::Info, error);
        return;
    }
    Event event{Event::Info};
    event.which = info.which == codec::Info::ToolCharger ? 1 : 0;
    event.info = info.json;
    events_.push(std::move(event));
}

void Connection::handleJsonMessage(const QCborMap& message)
{
    int number = 0;
    QByteArray json, data;
    QString error;
    if (!proto::readJsonMessage(message, &number, &json, &data, &error)) {
        refused(proto::type::JsonMessage, error);
        return;
    }
    // No event is queued; the application asks for the message by number through
    // Com::jsonMessage().
    mirror_.setJsonMessage(number, json.toStdString(), data.toStdString());
}

void Connection::handleScan(const QCborMap& message)
{
    auto scan = std::make_shared<LaserRangeFinderReadings>();
    QString error;
    if (!codec::decodeScan(message, scan.get(), &error)) {
        refused(proto::type::Scan, error);
        return;
    }
    if (!wanted(Topic::Scan)) {
        return;  // arrived after the scanner was released
    }
    // The mirror and the event share one scan, so it must not be changed from here on.
    mirror_.setScan(scan);
    Event event{Event::Scan};
    event.scan = std::move(scan);
    events_.push(std::move(event));
}

void Connection::handleImage(const QCborMap& message)
{
    if (!wanted(Topic::Camera)) {
        return;  // arrived after the camera was released
    }
    codec::Image frame;
    QString error;
    if (!codec::decodeImage(message, &frame, &error)) {
        refused(proto::type::Image, error);
        return;
    }
    Image image;
    image.jpeg = frame.jpeg;
    image.width = frame.width;
    image.height = frame.height;
    image.fps = frame.fps;
    Event event{Event::ImageReceived};
    // The picture's number is not set in this function; the event takes the copy that setImage()
    // returns, so both describe the same picture.
    event.image = mirror_.setImage(std::move(image));
    events_.push(std::move(event));
}

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
