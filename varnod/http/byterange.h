#pragma once
// Byte ranges of a reply body (RFC 9110 14): one range of a Range header is
// served as 206 Partial Content; a header that is not understood, or asks
// for several ranges, gets the whole body.

#include "filevalidators.h"
#include "httpmessage.h"

#include <QString>

struct ByteRange
{
    enum class Kind { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    qint64 first = 0; // Part: the first and the last byte, both included
    qint64 last = 0;

    // The range a Range header asks of a body of length bytes.
    static ByteRange parse(const QString& header, qint64 length);
};

// The reply to a GET of a whole body (a 200 with a Bytes body): with
// Accept-Ranges, and cut to the range the request asks for (206 with
// Content-Range, or 416 when the range lies beyond the body). An If-Range
// that does not name this version of the file gets the whole body.
HttpReply rangeReply(HttpReply whole, const HttpRequest& request, const FileValidators& validators);
