#pragma once

#include "zor/kestro/api2/com.h"

#include "robotdata.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

// Something that happened on the connection, delivered by processEvents().
struct Event
{
    enum Type { Connected, Disconnected, Error, Log, Readings, Scan, ImageReceived, Info, LayoutChanged };
    explicit Event(Type type = Log) : type(type) {}

    Type type;
    Com::Error error = Com::NoError;
    std::string text;
    int level = 0;
    std::shared_ptr<const LaserRangeFinderReadings> scan;
    Image image;
    int which = 0;  // Info: 0 controller, 1 tool charger
    QByteArray info;
    codec::Robot layout;
};

// The events waiting for processEvents(). Readings, scans and images since
// the last connect or disconnect coalesce: only the newest of each waits.
// When nobody takes them, the oldest beyond a limit are dropped. Safe from
// any thread.
class EventQueue
{
public:
    void push(Event event);
    void log(const std::string& text, int level);
    std::deque<Event> take();

private:
    std::mutex mutex_;  // guards events_
    std::deque<Event> events_;
};

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
