#pragma once
// Polling for tests that wait on something outside their control: a child
// process, a socket, a daemon's log file or HTTP reply, a timer. Between two
// looks at the condition, the calling thread's pending Qt events are
// delivered (timers, sockets, queued signals), so an object under test that
// lives on this thread keeps working while the test waits.

#include <functional>

namespace testsupport {

// Looks at done() every pollMs milliseconds until it holds or timeoutMs have
// passed; returns done(). A test that only needs the event loop to run for a
// while waits for [] { return false; }.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000, int pollMs = 10);

// The same, calling step() before every pause (for example a library's own
// event pump).
bool waitUntil(const std::function<bool()>& done, int timeoutMs, const std::function<void()>& step,
               int pollMs = 10);

} // namespace testsupport
