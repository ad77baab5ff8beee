#pragma once

#include <QString>

#include <memory>

class QLockFile;

// An exclusive lock that programs rewriting one file take on a lock file
// beside it. On Unix it is an flock() on the open lock file: the system lets
// go of it however the holder ends, so a process that died never leaves a
// lock behind, only (at worst) an unlocked file, which the next writer takes.
// The lock file is removed when the lock is released.
class LockFile
{
public:
    explicit LockFile(QString path);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Takes the lock, waiting at most waitMs for another holder. False, with
    // error(), when it is still held by then (busy() is true) or the lock
    // file cannot be made.
    bool lock(int waitMs);
    // Lets go of the lock and removes the lock file; nothing when not held.
    void unlock();

    bool isLocked() const;
    bool busy() const { return busy_; }
    const QString& error() const { return error_; }
    const QString& path() const { return path_; }

private:
    QString path_;
    QString error_;
    bool busy_ = false;
#ifdef Q_OS_UNIX
    int fd_ = -1;
#else
    std::unique_ptr<QLockFile> lock_;
#endif
};
