#pragma once
// gzip content coding (RFC 9110 8.4.1) of reply bodies, through zlib.

#include <QByteArray>
#include <QString>

// True when an Accept-Encoding field value accepts gzip: "gzip" (or
// "x-gzip") with a weight above 0, or "*" above 0 when gzip is not named.
bool acceptsGzip(const QString& acceptEncoding);

// The bytes as one gzip member; empty when zlib fails.
QByteArray gzipCompressed(const QByteArray& bytes);
