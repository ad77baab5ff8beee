/*
 * Repeats the caller's step and Qt event delivery until a condition holds or time runs out.
 */
#include "waituntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace platformtest {

bool waitUntil(const std::function<bool()>& done, int timeoutMs, const std::function<void()>& step)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            // Asked once more, so a condition met since the loop test still counts.
            return done();
        }
        if (step) {
            step();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return true;
}

} // namespace platformtest
