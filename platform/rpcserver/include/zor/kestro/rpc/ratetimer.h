#pragma once

#include <QElapsedTimer>
#include <QObject>

class QTimer;

namespace zor {
namespace kestro {
namespace rpc {

// Emits tick() at a steady average rate, also for periods that are not whole
// milliseconds (60 Hz): each tick is scheduled from the due time of the last
// one, not from when it ran. After a long stall it starts afresh instead of
// firing a burst.
class RateTimer : public QObject
{
    Q_OBJECT
public:
    explicit RateTimer(QObject* parent = nullptr);

    void setRate(double hz);
    double rate() const { return hz_; }
    void start();
    void stop();
    bool isActive() const { return active_; }

signals:
    void tick();

private:
    void schedule();
    void on_timer_timeout();

    QTimer* timer_;
    QElapsedTimer clock_;
    double hz_ = 1.0;
    qint64 periodNs_ = 1000000000;
    qint64 dueNs_ = 0;
    bool active_ = false;
};

} // namespace rpc
} // namespace kestro
} // namespace zor
