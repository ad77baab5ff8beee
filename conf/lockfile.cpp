#include "lockfile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QLockFile>
#endif

namespace {

// Between two tries the waiter sleeps a little longer each time, up to this.
const int longestPauseMs = 50;

} // namespace

LockFile::LockFile(QString path)
    : path_(std::move(path))
{
}

LockFile::~LockFile()
{
    unlock();
}

#ifdef Q_OS_UNIX

bool LockFile::lock(int waitMs)
{
    if (fd_ >= 0) {
        return true;
    }
    error_.clear();
    busy_ = false;
    const QByteArray name = QFile::encodeName(path_);
    QElapsedTimer timer;
    timer.start();
    int pauseMs = 1;
    for (;;) {
        // Never through a link: the lock file is made beside the file only.
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            error_ = QStringLiteral("%1 cannot be made (%2)").arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The holder before may have removed the file between the open
            // and the lock: then this lock guards nothing, and the file that
            // now has the name is tried instead.
            struct stat held;
            struct stat named;
            if (::fstat(fd, &held) == 0 && ::lstat(name.constData(), &named) == 0 && held.st_dev == named.st_dev
                && held.st_ino == named.st_ino) {
                fd_ = fd;
                return true;
            }
            ::close(fd);
            continue;
        }
        const int reason = errno;
        ::close(fd);
        if (reason != EWOULDBLOCK && reason != EINTR) {
            error_ = QStringLiteral("%1 cannot be locked (%2)").arg(path_, QString::fromLocal8Bit(std::strerror(reason)));
            return false;
        }
        if (timer.elapsed() >= waitMs) {
            busy_ = true;
            error_ = QStringLiteral("%1 is taken").arg(path_);
            return false;
        }
        QThread::msleep(static_cast<unsigned long>(pauseMs));
        pauseMs = qMin(pauseMs * 2, longestPauseMs);
    }
}

void LockFile::unlock()
{
    if (fd_ < 0) {
        return;
    }
    // Removed while still held, so that no one takes it in between; a waiter
    // that opened it already sees that it is gone once it gets the lock.
    ::unlink(QFile::encodeName(path_).constData());
    ::close(fd_);
    fd_ = -1;
}

bool LockFile::isLocked() const
{
    return fd_ >= 0;
}

#else

bool LockFile::lock(int waitMs)
{
    if (lock_) {
        return true;
    }
    error_.clear();
    busy_ = false;
    auto lock = std::make_unique<QLockFile>(path_);
    if (lock->tryLock(waitMs)) {
        lock_ = std::move(lock);
        return true;
    }
    busy_ = lock->error() == QLockFile::LockFailedError;
    error_ = busy_ ? QStringLiteral("%1 is taken").arg(path_) : QStringLiteral("%1 cannot be made").arg(path_);
    return false;
}

void LockFile::unlock()
{
    lock_.reset();
}

bool LockFile::isLocked() const
{
    return bool(lock_);
}

#endif
