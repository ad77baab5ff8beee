#pragma once
// What a daemon tells systemd about itself when it runs as a Type=notify
// unit: that it is ready, that it is stopping, and, while every part that
// must be alive answers, the watchdog's keep-alive pings. Outside such a
// unit (no NOTIFY_SOCKET) nothing is sent.

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace zor {
namespace kestro {
namespace daemons {

namespace ServiceNotifier {

// "READY=1": the daemon serves.
void ready();
// "STOPPING=1": the daemon has begun its orderly shut-down.
void stopping();
// "STATUS=text": a line that systemctl status shows.
void status(const QString& text);
// "WATCHDOG=1": the daemon is alive.
void watchdogPing();
// The watchdog period systemd expects pings within (WATCHDOG_USEC, for this
// process); zero when the unit has no watchdog.
std::chrono::microseconds watchdogPeriod();

} // namespace ServiceNotifier

// Sends the watchdog's pings from the event loop of the thread it lives on,
// at half the watchdog period, but only while every probe answers: a blocked
// event loop sends nothing (its timer does not fire), and a probe that has
// not answered since the last tick (a worker pool whose threads are all
// stuck) holds the pings back until it does, so that systemd restarts the
// daemon.
class ServiceWatchdog : public QObject
{
    Q_OBJECT

public:
    // Posts a task to the part it checks; the part runs the task when it is
    // able to, which is the answer.
    using Probe = std::function<void(std::function<void()> task)>;
    using Ping = std::function<void()>;

    explicit ServiceWatchdog(Ping ping = &ServiceNotifier::watchdogPing, QObject* parent = nullptr);

    void addProbe(Probe probe);

    // Ticks every half period from now on; a zero period changes nothing.
    void start(std::chrono::microseconds period);
    bool isActive() const { return timer.isActive(); }

public slots:
    // One tick: pings when every probe answered since the last tick, then
    // sends the probes again. A probe still unanswered is not sent again.
    void tick();

private:
    struct Round
    {
        std::vector<std::shared_ptr<std::atomic<bool>>> answered;
    };

    Ping ping;
    std::vector<Probe> probes;
    Round round;
    QTimer timer;
};

} // namespace daemons
} // namespace kestro
} // namespace zor
