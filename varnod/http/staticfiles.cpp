/*
 * Builds the replies that serve files: staticFileReply() for the resource folder,
 * programDownloadReply() for a folder of programs. Both check the name before they touch the disk
 * and answer a bad name, a missing file or a failed read with the same internal error. The first
 * picks between 304, gzip from memory, plain bytes from memory and a file left to the HTTP edge to
 * send; on Unix the second reads the whole file through one descriptor and lets rangeReply() make
 * the answer from it. percentDecoded() turns the escaped program name into the one that is checked
 * and opened.
 */
#include "staticfiles.h"

#include "byterange.h"
#include "filevalidators.h"
#include "gzipencoding.h"

#include <QFile>
#include <QDateTime>
#include <QFileInfo>
#include <QStringList>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

bool hasNoParentSegment(const QString& path)
{
    // Whole segments are compared: "/a/../b" is turned down, "/a..b" is not.
    return !path.split('/').contains(QStringLiteral(".."));
}

QString staticContentType(const QString& path)
{
    // The comparisons below are case-sensitive, and a path with no extension or one not listed
    // gets the HTML type at the end.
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
    // Escapes stand for bytes, not characters, so decoding works on UTF-8 and converts back at the
    // end: "%C3%A9" becomes the one character "é". A "+" stays a plus.
    const QByteArray bytes = encoded.toUtf8();
    QByteArray decoded;
    decoded.reserve(bytes.size());
    *ok = true;
    for (int i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '%') {
            decoded += bytes[i];
            continue;
        }
        // A digit past the end counts as invalid, so "%4" at the end fails just as "%zz" does.
        const int high = i + 1 < bytes.size() ? hexDigit(bytes[i + 1]) : -1;
        const int low = i + 2 < bytes.size() ? hexDigit(bytes[i + 2]) : -1;
        if (high < 0 || low < 0) {
            *ok = false;
            return QString();
        }
        // "%2C" gives 2 * 16 + 12 = 44, a comma. The result is not decoded again: "%252C" ends as
        // "%2C".
        decoded += char(high * 16 + low);
        i += 2;
    }
    return QString::fromUtf8(decoded);
}

namespace {

// Text files of at least this size go compressed to clients that take gzip;
// smaller ones would hardly shrink.
constexpr qint64 minCompressedSize = 256;
// Larger ones are sent as they are, from the file a piece at a time, instead
// of being read and compressed in memory.
constexpr qint64 maxCompressedSize = 8 * 1024 * 1024;
// Files up to this size are read here and sent from memory; larger ones are
// sent from the file by the HTTP edge a piece at a time.
constexpr qint64 maxReadSize = 256 * 1024;

bool isText(const QString& contentType)
{
    return contentType.startsWith(QLatin1String("text/"));
}

} // namespace

HttpReply staticFileReply(const QString& resourceFolder, const HttpRequest& request)
{
    const QString& path = request.path;
    if (!hasNoParentSegment(path)) {
        return HttpReply::internalError();
    }
    const bool index = path == QLatin1String("/");
    const QString filePath = resourceFolder + (index ? QStringLiteral("/index.html") : path);
    const QString type = index ? QStringLiteral("text/html; charset=utf-8") : staticContentType(path);

    QFile file(filePath);
    const QFileInfo info(filePath);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        return HttpReply::internalError();
    }
    const qint64 size = file.size();
    // This depends on the file alone, gzip below on the client as well; the Vary header at the end
    // needs the first.
    const bool compressible = isText(type) && size >= minCompressedSize && size <= maxCompressedSize;
    const bool gzip = compressible && acceptsGzip(request.header(QStringLiteral("Accept-Encoding")));
    // The gzip and the plain form are different bytes, so the encoding goes into the validators
    // too.
    const FileValidators validators(size, info.lastModified(), gzip ? QByteArrayLiteral("gzip") : QByteArray());

    HttpReply reply;
    // Tested before anything is read, so a file the client already holds costs neither reading nor
    // compressing.
    if (validators.clientHoldsIt(request)) {
        reply = HttpReply::empty(304);
    } else if (gzip) {
        const QByteArray content = file.readAll();
        const QByteArray compressed = gzipCompressed(content);
        // The validators were made from the size taken earlier; if the file changed length since,
        // they would not fit the body. The content has at least 256 bytes here, so an empty result
        // means that compressing failed.
        if (content.size() != size || compressed.isEmpty()) {
            return HttpReply::internalError();
        }
        reply = HttpReply::bytes(200, compressed, type);
        reply.headers.append({QByteArrayLiteral("Content-Encoding"), QByteArrayLiteral("gzip")});
    } else if (size <= maxReadSize) {
        const QByteArray content = file.readAll();
        if (content.size() != size) {
            return HttpReply::internalError();
        }
        reply = HttpReply::bytes(200, content, type);
    } else {
        // Reached by files above 256 KiB that do not go out as gzip: images, text for clients that
        // do not take gzip, and text above 8 MiB for every client.
        reply = HttpReply::file(filePath, type);
    }
    validators.addTo(reply);
    // "no-cache" lets a browser keep the file but makes it ask each time, which the 304 above
    // answers cheaply.
    reply.headers.append({QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")});
    // Sent with the plain form and the 304 too, since a cache must know that another client could
    // get the gzip form of the same path.
    if (compressible) {
        reply.headers.append({QByteArrayLiteral("Vary"), QByteArrayLiteral("Accept-Encoding")});
    }
    return reply;
}

HttpReply programDownloadReply(const QString& programFolder, const QString& encodedName,
                               const HttpRequest& request, const FileNameCheck& isSafeName)
{
    bool ok = false;
    const QString name = percentDecoded(encodedName, &ok);
    // The check sees the decoded name, the one that is opened; in the encoded one a slash could
    // still be hidden as "%2F".
    if (!ok || !isSafeName(name)) {
        return HttpReply::internalError();
    }
    const QString path = programFolder + "/" + name;
    const QString type = QStringLiteral("application/octet-stream");
#ifdef Q_OS_UNIX
    // Read here, through the one descriptor that was checked: the name is not
    // opened again, so it cannot be swapped for a link in between.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, and O_NONBLOCK keeps it
    // from waiting on a FIFO that has no writer; fstat() below then turns the FIFO away.
    if (fd < 0) {
        return HttpReply::internalError();
    }
    QFile file;
    struct stat status;
    // The type is asked of the open descriptor, not of the name. Once open() succeeds the QFile
    // owns the descriptor and closes it on every later return.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return HttpReply::internalError();
    }
    const QByteArray content = file.readAll();
    // readAll() returns what it got even when a read fails, so only error() tells a cut-off file
    // from a whole one.
    if (file.error() != QFileDevice::NoError) {
        return HttpReply::internalError();
    }
    // The size is that of the bytes read, so the validators fit the body. The time is in
    // milliseconds: 5 s and 250000000 ns give 5250.
    const FileValidators validators(content.size(),
                                    QDateTime::fromMSecsSinceEpoch(qint64(status.st_mtim.tv_sec) * 1000
                                                                   + status.st_mtim.tv_nsec / 1000000));
    HttpReply whole = HttpReply::bytes(200, content, type);
    validators.addTo(whole);
    return rangeReply(std::move(whole), request, validators);
#else
    (void)request;
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile()) {
        return HttpReply::internalError();
    }
    return HttpReply::file(path, type);
#endif
}
