#include "saferewrite.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#elif defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace {

const int scratchRandomLength = 6;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Gives the open scratch copy the owner (where allowed) and the permission
// bits of the file it replaces. Empty on success, else the reason.
QString copyAccess(QFile& source, QFile& scratch)
{
#ifdef Q_OS_UNIX
    struct stat sourceStat;
    if (::fstat(source.handle(), &sourceStat) != 0) {
        return systemError();
    }
    struct stat scratchStat;
    if (::fstat(scratch.handle(), &scratchStat) == 0
        && (scratchStat.st_uid != sourceStat.st_uid || scratchStat.st_gid != sourceStat.st_gid)) {
        if (::fchown(scratch.handle(), sourceStat.st_uid, sourceStat.st_gid) != 0) {
            // Only a privileged writer may hand the file to another owner;
            // the copy then belongs to the writer, as any file it writes.
        }
    }
    // After the owner: a change of owner may clear the set-id bits.
    if (::fchmod(scratch.handle(), sourceStat.st_mode & 07777) != 0) {
        return systemError();
    }
    return QString();
#else
    return scratch.setPermissions(source.permissions()) ? QString() : scratch.errorString();
#endif
}

// Pushes the written text to the disk, so that a power loss right after the
// rename cannot leave an empty or partial file under the file's name.
bool syncToDisk(QFile& file)
{
#ifdef Q_OS_UNIX
    return ::fsync(file.handle()) == 0;
#else
    Q_UNUSED(file);
    return true;
#endif
}

// Makes the directory entries written so far (rename, link) durable.
bool syncDirectory(const QString& dirPath)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(dirPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = (::fsync(fd) == 0);
    ::close(fd);
    return ok;
#else
    Q_UNUSED(dirPath);
    return true;
#endif
}

// Moves from over to in one step, replacing what to names.
bool renameOver(const QString& from, const QString& to)
{
#ifdef Q_OS_UNIX
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#elif defined(Q_OS_WIN)
    return MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(from).utf16()),
                       reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(to).utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    QFile::remove(to);
    return QFile::rename(from, to);
#endif
}

bool hardLink(const QString& from, const QString& to)
{
#ifdef Q_OS_UNIX
    return ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#else
    Q_UNUSED(from);
    Q_UNUSED(to);
    return false;
#endif
}

bool existsOrDangles(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

} // namespace

SafeRewrite::SafeRewrite(QString path, Options options, LogSink log)
    : path_(std::move(path))
    , dirPath_(QFileInfo(path_).absolutePath())
    , options_(std::move(options))
    , log_(std::move(log))
    , lock_(lockPath(path_))
{
}

SafeRewrite::~SafeRewrite() = default;

QString SafeRewrite::lockPath(const QString& path)
{
    return path + QStringLiteral(".lock");
}

void SafeRewrite::log(const QString& text, int level) const
{
    if (log_) {
        log_(text, level);
    }
}

SafeRewrite::Outcome SafeRewrite::fail(Outcome outcome, const QString& error) const
{
    outcome.status = Status::failed;
    outcome.error = error;
    return outcome;
}

bool SafeRewrite::load()
{
    loaded_ = true;
    loadError_.clear();
    original_.clear();
    current_ = ConfigFile();
    if (!takeLock()) {
        return false;
    }
    if (options_.removeLeftScratch) {
        const int length = options_.scratchPrefix.size() + scratchRandomLength + options_.scratchSuffix.size();
        const QStringList entries = QDir(dirPath_).entryList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QString& entry : entries) {
            if (entry.size() == length && entry.startsWith(options_.scratchPrefix)
                && entry.endsWith(options_.scratchSuffix)) {
                QFile::remove(dirPath_ + QLatin1Char('/') + entry);
            }
        }
    }
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        loadError_ = QStringLiteral("it cannot be read (%1)").arg(file.errorString());
        lock_.unlock();
        return false;
    }
    original_ = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        loadError_ = QStringLiteral("it cannot be read (%1)").arg(file.errorString());
        original_.clear();
        lock_.unlock();
        return false;
    }
    QBuffer buffer(&original_);
    buffer.open(QIODevice::ReadOnly);
    current_.read(buffer, path_);
    return true;
}

// Takes the lock file beside the file, waiting for another writer at most
// lockWaitMs. Sets loadError_ when it cannot be had.
bool SafeRewrite::takeLock()
{
    if (lock_.lock(options_.lockWaitMs)) {
        return true;
    }
    loadError_ = lock_.busy() ? QStringLiteral("another program is rewriting it (%1)").arg(lock_.error())
                              : QStringLiteral("its lock file %1").arg(lock_.error());
    log(QStringLiteral("Error: SafeRewrite::load - %1: %2").arg(path_, loadError_), 0);
    return false;
}

// True when the file no longer holds the bytes that load() read (or cannot
// be read any more).
bool SafeRewrite::changedSinceLoad() const
{
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray now = file.readAll();
    return file.error() != QFileDevice::NoError || now != original_;
}

SafeRewrite::Outcome SafeRewrite::apply(const RewriteDecision& decide, const Check& check)
{
    Outcome outcome;
    // The lock is let go on every way out; a later apply() reads the file anew.
    struct Release
    {
        SafeRewrite& rewrite;
        ~Release()
        {
            rewrite.lock_.unlock();
            rewrite.loaded_ = false;
        }
    } release{*this};
    if (!loaded_ && !load()) {
        return fail(std::move(outcome), loadError_);
    }
    if (!loadError_.isEmpty()) {
        return fail(std::move(outcome), loadError_);
    }

    // Opened for its owner and mode only: the copy is made from the bytes
    // that were read, the very bytes that are compared before installing.
    QFile source(path_);
    if (!source.open(QIODevice::ReadOnly)) {
        return fail(std::move(outcome), QStringLiteral("it cannot be read (%1)").arg(source.errorString()));
    }
    QBuffer read(&original_);
    read.open(QIODevice::ReadOnly);

    // Removed automatically on every way out until it has been installed.
    QTemporaryFile scratch(dirPath_ + QLatin1Char('/') + options_.scratchPrefix
                           + QString(scratchRandomLength, QLatin1Char('X')) + options_.scratchSuffix);
    if (!scratch.open()) {
        log(QStringLiteral("Error: SafeRewrite::apply - Cannot create a scratch file for %1 in %2: %3").arg(path_, dirPath_, scratch.errorString()),
            0);
        return fail(std::move(outcome), QStringLiteral("no scratch file can be created in %1 (%2)")
                                            .arg(dirPath_, scratch.errorString()));
    }
    outcome.scratchPath = scratch.fileName();

    const QString accessError = copyAccess(source, scratch);
    if (!accessError.isEmpty()) {
        log(QStringLiteral("Error: SafeRewrite::apply - Cannot set the permissions of %1: %2")
                .arg(outcome.scratchPath, accessError),
            0);
        return fail(std::move(outcome), QStringLiteral("the permissions of its new version cannot be set"));
    }

    errno = 0;
    outcome.rewrite = rewriteValues(read, scratch, decide);
    // A full disk shows here: a write of the copy or of the file's buffer
    // fails, or the flush to the disk does. The file forgets its error at its
    // next write, so the reason is taken from errno, which only a failed call
    // sets: cleared before the copy, it holds the failed write's reason.
    const bool flushed = !outcome.rewrite.writeFailed && scratch.flush();
    QString writeError;
    if (!flushed) {
        writeError = errno != 0 ? systemError() : QStringLiteral("the data could not be written");
    } else if (!syncToDisk(scratch)) {
        writeError = systemError();
    }
    source.close();
    scratch.close();

    if (!outcome.rewrite.replacedAny && options_.leaveUnchanged) {
        outcome.status = Status::unchanged;
        return outcome;
    }
    if (!writeError.isEmpty()) {
        log(QStringLiteral("Error: SafeRewrite::apply - Writing %1 failed: %2").arg(outcome.scratchPath, writeError), 0);
        return fail(std::move(outcome), QStringLiteral("writing its new version failed (%1)").arg(writeError));
    }

    if (!outcome.copy.read(outcome.scratchPath)) {
        log(QStringLiteral("Error: SafeRewrite::apply - Cannot read back %1").arg(outcome.scratchPath), 0);
        return fail(std::move(outcome), QStringLiteral("its new version cannot be read back"));
    }
    const QString refusal = check ? check(outcome.scratchPath, outcome.copy, outcome.rewrite) : QString();
    if (!refusal.isEmpty()) {
        return fail(std::move(outcome), refusal);
    }

    // Installing the copy would drop what another program wrote meanwhile.
    const auto changedMeanwhile = [&] {
        if (!changedSinceLoad()) {
            return false;
        }
        log(QStringLiteral("Error: SafeRewrite::apply - %1 was changed by another program while it was rewritten")
                .arg(path_),
            0);
        return true;
    };
    const QString changedError = QStringLiteral("another program changed it meanwhile; try again");
    if (changedMeanwhile()) {
        return fail(std::move(outcome), changedError);
    }

    const bool backup = !options_.backupPath.isEmpty();
    if (backup) {
        if (existsOrDangles(options_.backupPath)) {
            if (!QFile::remove(options_.backupPath)) {
                log(QStringLiteral("Error removing old backup %1").arg(options_.backupPath), 0);
                return fail(std::move(outcome),
                            QStringLiteral("the old backup %1 cannot be removed").arg(options_.backupPath));
            }
            log(QStringLiteral("Removed old backup %1").arg(options_.backupPath), 1);
        }
        if (!makeBackup()) {
            return fail(std::move(outcome), QStringLiteral("no backup %1 can be made").arg(options_.backupPath));
        }
    }

    if (changedMeanwhile()) {
        return fail(std::move(outcome), changedError);
    }
    if (!renameOver(outcome.scratchPath, path_)) {
        log(QStringLiteral("Error renaming %1 -> %2").arg(outcome.scratchPath, path_), 0);
        return fail(std::move(outcome), QStringLiteral("its new version cannot be put in its place"));
    }
    scratch.setAutoRemove(false);
    log(QStringLiteral("Renamed %1 -> %2").arg(outcome.scratchPath, path_), 1);
    if (!syncDirectory(dirPath_)) {
        log(QStringLiteral("Error: SafeRewrite::apply - Cannot flush the folder %1").arg(dirPath_), 0);
    }

    if (backup && !installedMatches(outcome.copy)) {
        log(QStringLiteral("Error %1 has invalid keys").arg(path_), 0);
        return fail(std::move(outcome), restoreBackup());
    }
    outcome.status = Status::installed;
    return outcome;
}

// Keeps the current version under the backup path: a hard link where the
// file system has them (instant, and the old file is untouched by the rename
// that follows), else a copy.
bool SafeRewrite::makeBackup() const
{
    const QString& backupPath = options_.backupPath;
    if (hardLink(path_, backupPath)) {
        log(QStringLiteral("Linked %1 -> %2").arg(path_, backupPath), 1);
        return true;
    }
    if (QFile::copy(path_, backupPath)) {
        log(QStringLiteral("Copied %1 -> %2").arg(path_, backupPath), 1);
        return true;
    }
    log(QStringLiteral("Error copying %1 -> %2").arg(path_, backupPath), 0);
    return false;
}

bool SafeRewrite::installedMatches(const ConfigFile& copy) const
{
    ConfigFile installed;
    return installed.read(path_) && installed.values == copy.values;
}

// Puts the backup back in the file's place; returns the words for the user.
QString SafeRewrite::restoreBackup() const
{
    const QString& backupPath = options_.backupPath;
    if (renameOver(backupPath, path_)) {
        log(QStringLiteral("Renamed %1 -> %2").arg(backupPath, path_), 1);
        syncDirectory(dirPath_);
        return QStringLiteral("its new version had wrong keys; the previous version was put back");
    }
    log(QStringLiteral("Error renaming %1 -> %2").arg(backupPath, path_), 0);
    return QStringLiteral("its new version has wrong keys and the previous version could not be put back; it is in %1")
        .arg(backupPath);
}
