/*
 * Builds the tag and time that identify one version of a file and tests conditional request
 * headers against them. The constructor fixes both values, addTo() sends them out, and
 * clientHoldsIt() and matchesIfRange() compare what a client sends back. Dates are written and
 * read with one format in the C locale, so the day and month names do not depend on the system's
 * language.
 */
#include "filevalidators.h"

#include <QLocale>
#include <QStringList>

namespace {

const QString dateFormat = QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'");

// The opaque part of an entity tag, without W/ (If-None-Match compares
// weakly).
QString opaqueTag(QString tag)
{
    tag = tag.trimmed();
    if (tag.startsWith(QLatin1String("W/"))) {
        tag = tag.mid(2);
    }
    return tag;
}

} // namespace

FileValidators::FileValidators(qint64 size, const QDateTime& changed, const QByteArray& variant)
    : modified(changed.toUTC())
{
    // Size and time to the millisecond: a file replaced by an upgrade gets
    // another tag even within the same second when its size changed.
    tag = '"' + QByteArray::number(size, 16) + '-' + QByteArray::number(changed.toMSecsSinceEpoch(), 16)
          + (variant.isEmpty() ? QByteArray() : '-' + variant) + '"';
    // HTTP dates carry whole seconds. With the milliseconds kept, a file changed at 12:00:00.250
    // would look newer than the 12:00:00 its client returns.
    modified = modified.addMSecs(-modified.time().msec());
}

QByteArray FileValidators::lastModified() const
{
    return httpDate(modified);
}

bool FileValidators::clientHoldsIt(const HttpRequest& request) const
{
    const QString noneMatch = request.header(QStringLiteral("If-None-Match")).trimmed();
    if (!noneMatch.isEmpty()) {
        if (noneMatch == QLatin1String("*")) {
            return true;
        }
        const QString own = QString::fromLatin1(tag);
        for (const QString& candidate : noneMatch.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (opaqueTag(candidate) == own) {
                return true;
            }
        }
        // A tag that differs settles it; the coarser date is not asked.
        return false;
    }
    const std::optional<QDateTime> since = parseHttpDate(request.header(QStringLiteral("If-Modified-Since")));
    return since && modified <= *since;
}

bool FileValidators::matchesIfRange(const QString& ifRange) const
{
    const QString value = ifRange.trimmed();
    // A weak tag (W/ before the quote) skips this branch and then fails to parse as a date, so it
    // does not match.
    if (value.startsWith(QLatin1Char('"'))) {
        return value == QString::fromLatin1(tag); // strong comparison
    }
    const std::optional<QDateTime> time = parseHttpDate(value);
    return time && *time == modified;
}

void FileValidators::addTo(HttpReply& reply) const
{
    reply.headers.append({QByteArrayLiteral("ETag"), tag});
    reply.headers.append({QByteArrayLiteral("Last-Modified"), lastModified()});
}

QByteArray FileValidators::httpDate(const QDateTime& time)
{
    return QLocale::c().toString(time.toUTC(), dateFormat).toLatin1();
}

std::optional<QDateTime> FileValidators::parseHttpDate(const QString& text)
{
    const QDateTime parsed = QLocale::c().toDateTime(text.trimmed(), dateFormat);
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    // GMT is only literal text in the format, so the parsed value counts as local time; its date
    // and time are relabelled as UTC, not converted.
    return QDateTime(parsed.date(), parsed.time(), Qt::UTC);
}
