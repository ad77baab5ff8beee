#include "rollbackkeeper.h"

RollbackKeeper::RollbackKeeper(int waitMs, QObject* parent)
    : QObject(parent)
    , wait(waitMs)
    , timer(this)
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, SIGNAL(timeout()), this, SLOT(on_timer_timeout()));
}

RollbackKeeper::~RollbackKeeper() = default;

void RollbackKeeper::changing(const ConfigureCall& before)
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        if (!waiting) {
            kept = before;
            waiting = true;
        }
        deadline = QDeadlineTimer(wait, Qt::PreciseTimer);
    }
    // The timer is started in its own thread; the deadline holds already.
    QMetaObject::invokeMethod(this, "on_changing", Qt::QueuedConnection);
}

void RollbackKeeper::on_changing()
{
    const qint64 remaining = remainingMs();
    if (remaining >= 0) {
        timer.start(int(remaining));
    }
}

bool RollbackKeeper::confirm()
{
    // The timer may still fire; it finds nothing waiting then.
    std::lock_guard<std::mutex> locker(mutex);
    const bool wasWaiting = waiting;
    waiting = false;
    kept = ConfigureCall();
    return wasWaiting;
}

qint64 RollbackKeeper::remainingMs() const
{
    std::lock_guard<std::mutex> locker(mutex);
    return waiting ? deadline.remainingTime() : -1;
}

void RollbackKeeper::on_timer_timeout()
{
    ConfigureCall back;
    {
        std::lock_guard<std::mutex> locker(mutex);
        if (!waiting) {
            return;
        }
        if (!deadline.hasExpired()) {
            // A change came in the meantime and moved the deadline on (or the
            // timer woke a little early): wait for the rest.
            timer.start(int(deadline.remainingTime()) + 1);
            return;
        }
        back = kept;
        kept = ConfigureCall();
        waiting = false;
    }
    emit expired(back.arguments, back.input);
}
