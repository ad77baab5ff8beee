#include "waituntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace testsupport {

bool waitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs)
{
    return waitUntil(done, timeoutMs, {}, pollMs);
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs, const std::function<void()>& step,
               int pollMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() >= timeoutMs) {
            return done();
        }
        if (step) {
            step();
        }
        // Events of this thread only; a thread without an event loop has none.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(unsigned(pollMs));
    }
    return true;
}

} // namespace testsupport
