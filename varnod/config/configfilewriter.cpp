#include "configfilewriter.h"

#include "configfile.h"
#include "log.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QTextStream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using zor::kestro::daemons::logMessage;

namespace {

const QString scratchSuffix = QStringLiteral(".scratch");
const int scratchRandomLength = 6;

// Scratch files are hidden and named after the file they replace, so the
// tree never lists them and leftovers of a killed writer can be found.
QString scratchPrefix(const QString& fileName)
{
    return "." + fileName + ".";
}

// Removes scratch copies of this file that a writer left behind when it was
// killed in the middle of a rewrite.
void removeStaleScratchFiles(const QString& dirPath, const QString& fileName)
{
    const QString prefix = scratchPrefix(fileName);
    const int length = prefix.size() + scratchRandomLength + scratchSuffix.size();
    const QStringList entries = QDir(dirPath).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& entry : entries) {
        if (entry.size() == length && entry.startsWith(prefix) && entry.endsWith(scratchSuffix)) {
            QFile::remove(dirPath + "/" + entry);
        }
    }
}

// Makes the directory entries written so far (rename, link) durable.
bool syncDirectory(const QString& dirPath)
{
    const int fd = ::open(QFile::encodeName(dirPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = (::fsync(fd) == 0);
    ::close(fd);
    return ok;
}

bool existsOrDangles(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool renameOver(const QString& from, const QString& to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Keeps the current version under backupPath: a hard link where the file
// system has them (instant, and the old inode is untouched by the rename
// that follows), else a copy.
bool makeBackup(const QString& path, const QString& backupPath)
{
    if (::link(QFile::encodeName(path).constData(), QFile::encodeName(backupPath).constData()) == 0) {
        logMessage(QString("Linked %1 -> %2").arg(path, backupPath), 1);
        return true;
    }
    if (QFile::copy(path, backupPath)) {
        logMessage(QString("Copied %1 -> %2").arg(path, backupPath), 1);
        return true;
    }
    logMessage(QString("Error copying %1 -> %2").arg(path, backupPath), 0);
    return false;
}

} // namespace

bool writeConfigFile(const QString& path, const QMap<QString, QString>& newValues,
                     QString& restartCommands, QString& name, QString* error)
{
    restartCommands.clear();
    name.clear();
    const auto fail = [error](const QString& text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    if (error) {
        error->clear();
    }

    const QFileInfo info(path);
    const QString dirPath = info.absolutePath();
    const QString backupPath = path + ".bak";

    removeStaleScratchFiles(dirPath, info.fileName());

    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
        return fail(QString("it cannot be read (%1)").arg(source.errorString()));
    }
    struct stat sourceStat;
    if (::fstat(source.handle(), &sourceStat) != 0) {
        return fail(QString("it cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    }

    // Removed automatically on every way out until it has been installed.
    QTemporaryFile scratch(dirPath + "/" + scratchPrefix(info.fileName())
                           + QString(scratchRandomLength, 'X') + scratchSuffix);
    if (!scratch.open()) {
        logMessage(QString("Error creating a scratch file for %1 in %2: %3")
                       .arg(path, dirPath, scratch.errorString()),
                   0);
        return fail(QString("no scratch file can be created in %1 (%2)").arg(dirPath, scratch.errorString()));
    }
    const QString scratchPath = scratch.fileName();

    // The new version keeps the permission bits and, where allowed, the owner.
    if (::fchmod(scratch.handle(), sourceStat.st_mode & 07777) != 0) {
        logMessage(QString("Error setting the permissions of %1").arg(scratchPath), 0);
        return fail(QStringLiteral("the permissions of its new version cannot be set"));
    }
    struct stat scratchStat;
    if (::fstat(scratch.handle(), &scratchStat) == 0
        && (scratchStat.st_uid != sourceStat.st_uid || scratchStat.st_gid != sourceStat.st_gid)) {
        if (::fchown(scratch.handle(), sourceStat.st_uid, sourceStat.st_gid) != 0) {
            // Only a privileged writer may hand the file to another owner.
        }
    }

    QTextStream in(&source);
    QTextStream out(&scratch);
    errno = 0;
    const RewriteResult result = rewriteValues(
        in, out, [&](const QString& fullKey, const QString& value) -> std::optional<QString> {
            const auto it = newValues.constFind(fullKey);
            if (it == newValues.cend() || it.value() == value) {
                return std::nullopt;
            }
            logMessage(QString("%1 : %2 changed from %3 -> %4").arg(path, fullKey, value, it.value()), 2);
            return it.value();
        });
    // A full disk shows here: a write of the stream or of the file's buffer
    // fails, or the flush to the disk does. The file forgets its error at its
    // next write, so the reason is taken from errno, which only a failed call
    // sets: cleared before the copy, it holds the failed write's reason.
    out.flush();
    const bool streamOk = out.status() == QTextStream::Ok;
    const bool flushed = streamOk && scratch.flush();
    QString writeError;
    if (!flushed) {
        writeError = errno != 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                : QStringLiteral("the data could not be written");
    } else if (::fsync(scratch.handle()) != 0) {
        writeError = QString::fromLocal8Bit(std::strerror(errno));
    }
    const bool written = writeError.isEmpty();
    source.close();
    scratch.close();

    if (!result.replacedAny) {
        return true;
    }
    if (!written) {
        logMessage(QString("Error writing %1: %2").arg(scratchPath, writeError), 0);
        return fail(QString("writing its new version failed (%1)").arg(writeError));
    }

    ConfigFile original;
    ConfigFile copy;
    original.read(path);
    copy.read(scratchPath);
    if (original.keys() != copy.keys()) {
        logMessage(QString("Keys of %1 and %2 are not identical!").arg(scratchPath, path), 0);
        qDebug().noquote() << scratchPath << copy.keys().join(' ');
        qDebug().noquote() << path << original.keys().join(' ');
        return fail(QStringLiteral("its new version would not have the same keys (a new value may hold a line break)"));
    }

    if (existsOrDangles(backupPath)) {
        if (!QFile::remove(backupPath)) {
            logMessage(QString("Error removing old backup %1").arg(backupPath), 0);
            return fail(QString("the old backup %1 cannot be removed").arg(backupPath));
        }
        logMessage(QString("Removed old backup %1").arg(backupPath), 1);
    }
    if (!makeBackup(path, backupPath)) {
        return fail(QString("no backup %1 can be made").arg(backupPath));
    }

    if (!renameOver(scratchPath, path)) {
        logMessage(QString("Error renaming %1 -> %2").arg(scratchPath, path), 0);
        return fail(QStringLiteral("its new version cannot be put in its place"));
    }
    scratch.setAutoRemove(false);
    logMessage(QString("Renamed %1 -> %2").arg(scratchPath, path), 1);
    if (!syncDirectory(dirPath)) {
        logMessage(QString("Error flushing directory %1").arg(dirPath), 0);
    }

    ConfigFile installed;
    installed.read(path);
    if (installed.keys() != original.keys()) {
        logMessage(QString("Error %1 has invalid keys").arg(path), 0);
        if (renameOver(backupPath, path)) {
            logMessage(QString("Renamed %1 -> %2").arg(backupPath, path), 1);
            syncDirectory(dirPath);
        } else {
            logMessage(QString("Error renaming %1 -> %2").arg(backupPath, path), 0);
            return fail(QString("its new version has wrong keys and the previous version could not be put back; it is in %1")
                            .arg(backupPath));
        }
        return fail(QStringLiteral("its new version had wrong keys; the previous version was put back"));
    }

    logMessage(QString("Keys match between old and new version of %1").arg(path), 1);
    restartCommands = copy.restartCommands;
    name = copy.name;
    return true;
}
