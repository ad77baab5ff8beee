#include "merge.h"

#include "configfile.h"
#include "console.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QTextStream>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#elif defined(Q_OS_WIN)
#include <QDir>

#include <windows.h>
#endif

namespace {

void printValues(const QString& title, const QMap<QString, QString>& values)
{
    printOut(title);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        printOut(it.key() + QLatin1Char(' ') + it.value());
    }
}

// Pushes the written text to the disk, so that a power loss right after the
// rename cannot leave an empty or partial file under newconf's name.
bool syncToDisk(QFile& file)
{
    if (!file.flush()) {
        return false;
    }
#ifdef Q_OS_UNIX
    return ::fsync(file.handle()) == 0;
#else
    return true;
#endif
}

// Gives the merged file newconf's permission bits and, where allowed, its
// owner and group (when splicor runs as root on another user's file).
bool copyAccess(const QString& from, const QString& to)
{
#ifdef Q_OS_UNIX
    const QByteArray fromPath = QFile::encodeName(from);
    const QByteArray toPath = QFile::encodeName(to);
    struct stat info;
    if (::stat(fromPath.constData(), &info) != 0) {
        return false;
    }
    if (::chown(toPath.constData(), info.st_uid, info.st_gid) != 0) {
        // Only root may hand a file to another user; the merged file then
        // belongs to the caller, as any file it writes.
    }
    return ::chmod(toPath.constData(), info.st_mode & 07777) == 0;
#else
    return QFile::setPermissions(to, QFile::permissions(from));
#endif
}

// Moves the checked file over the target in one step.
bool replaceFile(const QString& source, const QString& target)
{
#ifdef Q_OS_UNIX
    return std::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0;
#elif defined(Q_OS_WIN)
    return MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(source).utf16()),
                       reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(target).utf16()),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    QFile::remove(target);
    return QFile::rename(source, target);
#endif
}

} // namespace

bool mergeInto(const QMap<QString, QString>& oldValues, int verbosity, const QString& newconf)
{
    QFile newFile(newconf);
    if (!newFile.open(QIODevice::ReadOnly)) {
        return false;
    }

    // The temporary file lives in newconf's own directory so that the final
    // rename stays within one file system and is atomic.
    const QString directory = QFileInfo(newconf).absolutePath();
    QTemporaryFile temporary(directory + QLatin1Char('/') + QCoreApplication::applicationName() +
                             QLatin1String(".XXXXXX"));
    if (!temporary.open()) {
        return false;
    }
    const QString temporaryPath = temporary.fileName();

    QTextStream source(&newFile);
    QTextStream destination(&temporary);
    const RewriteResult result = rewriteValues(
        source, destination,
        [&oldValues](const QString& fullKey, const QString&) -> std::optional<QString> {
            const auto it = oldValues.constFind(fullKey);
            if (it == oldValues.constEnd()) {
                return std::nullopt;
            }
            return it.value();
        });
    destination.flush();
    const bool written = destination.status() == QTextStream::Ok && syncToDisk(temporary);
    newFile.close();
    temporary.close();
    if (!written) {
        return false;
    }

    ConfigFile readBack;
    if (!readBack.read(temporaryPath)) {
        return false;
    }
    if (verbosity >= 2) {
        printValues(QStringLiteral("****read"), readBack.values);
        printValues(QStringLiteral("****set"), result.expected);
    }
    if (readBack.values != result.expected) {
        return false;
    }

    if (!copyAccess(newconf, temporaryPath) || !replaceFile(temporaryPath, newconf)) {
        return false;
    }
    // The temporary name is gone now; nothing is left to remove.
    temporary.setAutoRemove(false);
    return true;
}
