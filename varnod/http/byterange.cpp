/*
 * Cuts a finished 200 reply down to the one byte range a request asks for. rangeReply first lets
 * If-Range veto the cut through FileValidators, then hands the Range header and the body's size to
 * ByteRange::parse. The parser starts from a default range of kind Whole and returns it for what
 * it cannot read, so a malformed header leads to the full body and not to an error. Only Part and
 * Unsatisfiable change the status.
 */
#include "byterange.h"

namespace {

// A decimal number of up to 18 digits; -1 for anything else.
qint64 position(const QString& text)
{
    // Eighteen digits stay below the qint64 limit of about 9.2e18, so toLongLong() cannot
    // overflow. The loop below would let an empty text through.
    if (text.isEmpty() || text.size() > 18) {
        return -1;
    }
    // Signs fail here too: in "bytes=0--5" the text after the first dash is "-5", which gives -1
    // and so the whole body.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return -1;
        }
    }
    return text.toLongLong();
}

} // namespace

ByteRange ByteRange::parse(const QString& header, qint64 length)
{
    ByteRange range;
    const QString value = header.trimmed();
    const int equals = value.indexOf(QLatin1Char('='));
    if (equals < 0 || value.left(equals).trimmed().compare(QLatin1String("bytes"), Qt::CaseInsensitive) != 0) {
        return range;
    }
    const QString spec = value.mid(equals + 1).trimmed();
    const int dash = spec.indexOf(QLatin1Char('-'));
    if (dash < 0 || spec.contains(QLatin1Char(','))) {
        return range;
    }
    const QString firstText = spec.left(dash).trimmed();
    const QString lastText = spec.mid(dash + 1).trimmed();
    if (firstText.isEmpty()) {
        // The last n bytes.
        const qint64 suffix = position(lastText);
        if (suffix < 0) {
            return range;
        }
        if (suffix == 0 || length == 0) {
            range.kind = Kind::Unsatisfiable;
            return range;
        }
        range.kind = Kind::Part;
        // For a body of 500 bytes, "-200" gives 300 to 499; "-900" is longer than the body and
        // gives 0 to 499.
        range.first = std::max<qint64>(0, length - suffix);
        range.last = length - 1;
        return range;
    }
    const qint64 first = position(firstText);
    // With an open end on an empty body last becomes -1; the check below skips last in that case,
    // and first >= length then makes the range unsatisfiable.
    const qint64 last = lastText.isEmpty() ? length - 1 : position(lastText);
    if (first < 0 || (!lastText.isEmpty() && (last < 0 || last < first))) {
        return range;
    }
    if (first >= length) {
        range.kind = Kind::Unsatisfiable;
        return range;
    }
    range.kind = Kind::Part;
    range.first = first;
    // An end beyond the body is cut, not refused: "400-999" of 500 bytes gives 400 to 499.
    range.last = std::min(last, length - 1);
    return range;
}

HttpReply rangeReply(HttpReply whole, const HttpRequest& request, const FileValidators& validators)
{
    // Appended before the first return, so a 416, which copies these headers, carries it as well.
    whole.headers.append({QByteArrayLiteral("Accept-Ranges"), QByteArrayLiteral("bytes")});
    const QString header = request.header(QStringLiteral("Range"));
    if (whole.status != 200 || whole.kind != HttpReply::Body::Bytes || header.isEmpty()) {
        return whole;
    }
    const QString ifRange = request.header(QStringLiteral("If-Range"));
    if (!ifRange.isEmpty() && !validators.matchesIfRange(ifRange)) {
        return whole;
    }
    const qint64 length = whole.body.size();
    const ByteRange range = ByteRange::parse(header, length);
    switch (range.kind) {
    case ByteRange::Kind::Whole:
        return whole;
    case ByteRange::Kind::Unsatisfiable: {
        HttpReply refused = HttpReply::empty(416);
        refused.headers = whole.headers;
        refused.headers.append({QByteArrayLiteral("Content-Range"), "bytes */" + QByteArray::number(length)});
        return refused;
    }
    case ByteRange::Kind::Part:
        break;
    }
    HttpReply part = std::move(whole);
    part.status = 206;
    // Both ends are included, hence the + 1: 300 to 499 are 200 bytes.
    part.body = part.body.mid(int(range.first), int(range.last - range.first + 1));
    part.headers.append({QByteArrayLiteral("Content-Range"), "bytes " + QByteArray::number(range.first) + '-'
                                                                 + QByteArray::number(range.last) + '/'
                                                                 + QByteArray::number(length)});
    return part;
}
