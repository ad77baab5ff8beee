/*
 * Turns request paths into file replies. Static resources are screened for parent segments and
 * passed on by file path, while program downloads are percent-decoded, checked by name and, on
 * Unix, read into memory here. Either way a refused path gets the internal error reply.
 */
#include "staticfiles.h"

#include "programname.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Compares whole segments, so "/a/../b" is refused while "/a..b" passes.
bool hasNoParentSegment(const QString& path)
{
    return !path.split('/').contains(QStringLiteral(".."));
}

QString staticContentType(const QString& path)
{
    // The text after the last dot decides, case-sensitively: "/a.min.js" gives "js", but "/a.PNG"
    // falls through to the HTML default, as does a path without a dot.
    const int dot = path.lastIndexOf('.');
    const QString extension = dot < 0 ? QString() : path.mid(dot + 1);
    if (extension == QLatin1String("ico")) {
        return QStringLiteral("image/x-icon");
    }
    if (extension == QLatin1String("png")) {
        return QStringLiteral("image/png");
    }
    if (extension == QLatin1String("jpeg") || extension == QLatin1String("jpg")) {
        return QStringLiteral("image/jpeg");
    }
    if (extension == QLatin1String("js")) {
        return QStringLiteral("text/javascript");
    }
    if (extension == QLatin1String("css")) {
        return QStringLiteral("text/css");
    }
    return QStringLiteral("text/html; charset=utf-8");
}

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

QString percentDecoded(const QString& encoded, bool* ok)
{
    const QByteArray bytes = encoded.toUtf8();
    QByteArray decoded;
    decoded.reserve(bytes.size());
    *ok = true;
    for (int i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '%') {
            decoded += bytes[i];
            continue;
        }
        // A '%' too close to the end yields -1 here, so "%4" is malformed just like "%zz".
        const int high = i + 1 < bytes.size() ? hexDigit(bytes[i + 1]) : -1;
        const int low = i + 2 < bytes.size() ? hexDigit(bytes[i + 2]) : -1;
        if (high < 0 || low < 0) {
            *ok = false;
            return QString();
        }
        // For "%2F" this is 2 * 16 + 15 = 47, the slash.
        decoded += char(high * 16 + low);
        i += 2;
    }
    // UTF-8 is decoded last because one character may span several escapes, as in "%C3%A9".
    return QString::fromUtf8(decoded);
}

HttpReply staticFileReply(const QString& resourceFolder, const QString& path)
{
    if (path == QLatin1String("/")) {
        return HttpReply::file(resourceFolder + "/index.html", QStringLiteral("text/html; charset=utf-8"));
    }
    if (!hasNoParentSegment(path)) {
        return HttpReply::internalError();
    }
    return HttpReply::file(resourceFolder + path, staticContentType(path));
}

HttpReply programDownloadReply(const QString& programFolder, const QString& encodedName)
{
    bool ok = false;
    const QString name = percentDecoded(encodedName, &ok);
    // The check must see the decoded name, or an escaped slash would get past it unnoticed.
    if (!ok || !isSafeProgramName(name)) {
        return HttpReply::internalError();
    }
    const QString path = programFolder + "/" + name;
    const QString type = QStringLiteral("application/octet-stream");
#ifdef Q_OS_UNIX
    // Read here, through the one descriptor that was checked: the name is not
    // opened again, so it cannot be swapped for a link in between.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return HttpReply::internalError();
    }
    QFile file;
    struct stat status;
    // O_NONBLOCK lets the open of a FIFO return at once, and this test then refuses it, along with
    // folders and devices. Once file.open succeeds, the QFile owns the descriptor and closes it;
    // until then it must be closed by hand.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return HttpReply::internalError();
    }
    const QByteArray content = file.readAll();
    // readAll does not report a failure itself, so the error state tells a broken read from an
    // empty file.
    if (file.error() != QFileDevice::NoError) {
        return HttpReply::internalError();
    }
    return HttpReply::bytes(200, content, type);
#else
    // isFile follows links, hence the separate link test.
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile()) {
        return HttpReply::internalError();
    }
    return HttpReply::file(path, type);
#endif
}
