/*
 * Tells from an Accept-Encoding value whether a gzip body is welcome, and makes such a body with
 * zlib. acceptsGzip() splits the field at commas and gets each weight from weightOf();
 * gzipCompressed() deflates the whole input in a single call.
 */
#include "gzipencoding.h"

#include <QStringList>

#include <zlib.h>

namespace {

// The weight of one element of the field ("gzip;q=0.5" -> 0.5); 1 without
// one, 0 when it cannot be read.
double weightOf(const QStringList& parameters)
{
    // Element 0 is the coding's name, so parameters start at 1.
    for (int i = 1; i < parameters.size(); ++i) {
        const QString parameter = parameters[i].trimmed();
        if (parameter.startsWith(QLatin1String("q="), Qt::CaseInsensitive)) {
            bool ok = false;
            const double weight = parameter.mid(2).trimmed().toDouble(&ok);
            return ok ? weight : 0;
        }
    }
    return 1;
}

} // namespace

bool acceptsGzip(const QString& acceptEncoding)
{
    double gzip = -1;
    double any = -1;
    for (const QString& element : acceptEncoding.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parameters = element.split(QLatin1Char(';'));
        const QString coding = parameters.first().trimmed().toLower();
        if (coding == QLatin1String("gzip") || coding == QLatin1String("x-gzip")) {
            gzip = weightOf(parameters);
        } else if (coding == QLatin1String("*")) {
            any = weightOf(parameters);
        }
    }
    // -1 means not named. "gzip;q=0, *" gives gzip 0 and any 1, and is refused because the
    // explicit entry wins.
    return gzip >= 0 ? gzip > 0 : any > 0;
}

QByteArray gzipCompressed(const QByteArray& bytes)
{
    z_stream stream{};
    // 16 above the window bits: a gzip header and trailer instead of zlib's.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return QByteArray();
    }
    QByteArray out;
    // deflateBound() gives the largest size one Z_FINISH call can need, and has to follow
    // deflateInit2(), whose settings it uses.
    out.resize(int(deflateBound(&stream, uLong(bytes.size()))));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const qint64 written = qint64(stream.total_out);
    deflateEnd(&stream);
    // Anything but Z_STREAM_END means the member is incomplete, so no part of it is returned.
    if (result != Z_STREAM_END) {
        return QByteArray();
    }
    out.truncate(int(written));
    return out;
}
