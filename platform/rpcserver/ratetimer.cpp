/*
 * Emits tick() at a steady rate by rearming a single-shot QTimer against an absolute deadline,
 * dueNs_, so that the millisecond rounding of one wait does not add up over later ticks.
 */
#include "zor/kestro/rpc/ratetimer.h"

#include <QTimer>

#include <algorithm>

namespace zor {
namespace kestro {
namespace rpc {

RateTimer::RateTimer(QObject* parent) : QObject(parent), timer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &RateTimer::on_timer_timeout);
    clock_.start();
}

void RateTimer::setRate(double hz)
{
    hz_ = std::clamp(hz, 0.01, 1000.0);
    periodNs_ = qint64(1e9 / hz_);
}

void RateTimer::start()
{
    active_ = true;
    dueNs_ = clock_.nsecsElapsed() + periodNs_;
    schedule();
}

void RateTimer::stop()
{
    active_ = false;
    timer_->stop();
}

void RateTimer::schedule()
{
    const qint64 waitNs = dueNs_ - clock_.nsecsElapsed();
    timer_->start(int(std::max<qint64>(0, (waitNs + 500000) / 1000000)));
}

void RateTimer::on_timer_timeout()
{
    if (!active_) {
        return;
    }
    const qint64 now = clock_.nsecsElapsed();
    if (now + 500000 < dueNs_) {
        // Woke up early (millisecond rounding): wait for the rest.
        schedule();
        return;
    }
    dueNs_ += periodNs_;
    // At 100 Hz, a wake-up 35 ms late moves the deadline to 45 ms after the old one instead of
    // firing a burst of missed ticks.
    if (dueNs_ < now - periodNs_) {
        dueNs_ = now + periodNs_;
    }
    // Rearm before emitting, so that a slot calling stop() has the last word.
    schedule();
    emit tick();
}

} // namespace rpc
} // namespace kestro
} // namespace zor
