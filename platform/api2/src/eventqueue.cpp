/*
 * Hands connection events from the threads that produce them to whoever takes them in batches,
 * under a single mutex.
 */
#include "eventqueue.h"

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

namespace {

// Events beyond this, when nobody calls processEvents, drop the oldest.
constexpr size_t MaxEvents = 256;

} // namespace

void EventQueue::push(Event event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.type == Event::Readings || event.type == Event::Scan
        || event.type == Event::ImageReceived) {
        // Searches back from the newest event but not past a connect or disconnect, so data is not
        // moved into another connection. A match is overwritten in place, so it keeps its older
        // position and the queue does not grow.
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

void EventQueue::log(const std::string& text, int level)
{
    Event event{Event::Log};
    event.text = text;
    event.level = level;
    push(std::move(event));
}

std::deque<Event> EventQueue::take()
{
    std::deque<Event> events;
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap lets the caller work through the batch without holding the lock.
    events.swap(events_);
    return events;
}

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
