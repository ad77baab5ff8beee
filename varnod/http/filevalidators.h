#pragma once
// The validators of a file's content (ETag, Last-Modified) and the
// conditional requests they answer: If-None-Match and If-Modified-Since
// (304 Not Modified), If-Range (RFC 9110 8.8, 13.1).

#include "httpmessage.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

class FileValidators
{
public:
    // A file of size bytes last changed at modified; variant tells the
    // representations of one file apart (such as "gzip").
    FileValidators(qint64 size, const QDateTime& modified, const QByteArray& variant = QByteArray());

    const QByteArray& etag() const { return tag; }
    QByteArray lastModified() const;

    // True when the request's conditionals say that the client holds this
    // version: If-None-Match names its tag (or is "*"), or, without
    // If-None-Match, If-Modified-Since is not before the file's time.
    bool clientHoldsIt(const HttpRequest& request) const;

    // True when an If-Range value names this version (its tag, or its exact
    // time).
    bool matchesIfRange(const QString& ifRange) const;

    // Adds ETag and Last-Modified to the reply.
    void addTo(HttpReply& reply) const;

    // An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
    static QByteArray httpDate(const QDateTime& time);
    // The time of an IMF-fixdate; nothing for any other text.
    static std::optional<QDateTime> parseHttpDate(const QString& text);

private:
    QByteArray tag;     // quoted
    QDateTime modified; // UTC, whole seconds
};
