#include "staticfiles.h"

#include "programname.h"

#include <QStringList>

bool hasNoParentSegment(const QString& path)
{
    return !path.split('/').contains(QStringLiteral(".."));
}

QString staticContentType(const QString& path)
{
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
        const int high = i + 1 < bytes.size() ? hexDigit(bytes[i + 1]) : -1;
        const int low = i + 2 < bytes.size() ? hexDigit(bytes[i + 2]) : -1;
        if (high < 0 || low < 0) {
            *ok = false;
            return QString();
        }
        decoded += char(high * 16 + low);
        i += 2;
    }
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
    if (!ok || !isSafeProgramName(name)) {
        return HttpReply::internalError();
    }
    return HttpReply::file(programFolder + "/" + name, QStringLiteral("application/octet-stream"));
}
