#include "servicenotifier.h"

#include <systemd/sd-daemon.h>

namespace zor {
namespace kestro {
namespace daemons {

namespace ServiceNotifier {

namespace {

void notify(const QByteArray& state)
{
    // 0 when NOTIFY_SOCKET is not set: the daemon was not started as a
    // Type=notify unit, which is no fault.
    sd_notify(0, state.constData());
}

} // namespace

void ready()
{
    notify(QByteArrayLiteral("READY=1"));
}

void stopping()
{
    notify(QByteArrayLiteral("STOPPING=1"));
}

void status(const QString& text)
{
    // One line: a line break would start another assignment.
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    notify("STATUS=" + line.toUtf8());
}

void watchdogPing()
{
    notify(QByteArrayLiteral("WATCHDOG=1"));
}

std::chrono::microseconds watchdogPeriod()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) {
        return std::chrono::microseconds(0);
    }
    return std::chrono::microseconds(usec);
}

} // namespace ServiceNotifier

ServiceWatchdog::ServiceWatchdog(Ping ping, QObject* parent)
    : QObject(parent)
    , ping(std::move(ping))
{
    connect(&timer, &QTimer::timeout, this, &ServiceWatchdog::tick);
}

void ServiceWatchdog::addProbe(Probe probe)
{
    probes.push_back(std::move(probe));
}

void ServiceWatchdog::start(std::chrono::microseconds period)
{
    if (period.count() <= 0) {
        return;
    }
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(period / 2);
    timer.start(int(qMax<qint64>(1, half.count())));
}

void ServiceWatchdog::tick()
{
    for (const auto& answered : round.answered) {
        if (!answered->load()) {
            return;
        }
    }
    ping();
    round.answered.clear();
    for (const Probe& probe : probes) {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        round.answered.push_back(answered);
        probe([answered] { answered->store(true); });
    }
}

} // namespace daemons
} // namespace kestro
} // namespace zor
