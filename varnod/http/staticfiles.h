#pragma once
// Files varnod serves as they are: the web front end from the resource
// folder and stored programs for download.

#include "httpmessage.h"

#include <QString>

#include <functional>

// True when no segment of the (still encoded) request path is "..".
bool hasNoParentSegment(const QString& path);

// The content type of a static file, chosen by the text after the last ".".
QString staticContentType(const QString& path);

// The percent-decoded text of an encoded URI component; false in *ok when an
// escape is not "%" and two hexadecimal digits.
QString percentDecoded(const QString& encoded, bool* ok);

// The front-end file for a GET: "/" is index.html; a path with a ".."
// segment or a file that cannot be read is answered 500. Every file carries
// its validators (ETag, Last-Modified) and "Cache-Control: no-cache", so that
// a browser checks it before each use and sees a new front end at once; a
// client that holds this version gets 304. Text goes gzip-compressed to
// clients that accept it (with "Vary: Accept-Encoding"). Reads the file:
// called on the heavy-work queue, not on an HTTP worker.
HttpReply staticFileReply(const QString& resourceFolder, const HttpRequest& request);

// The rule a decoded download name must pass to be opened inside its folder
// (the program store's, passed in by the caller).
using FileNameCheck = std::function<bool(const QString& name)>;

// A stored program for download, named by the encoded rest of the request
// path, with its validators and the byte range the request asks for (see
// rangeReply). A name that isSafeName refuses (one that would leave the
// program folder), and anything there but a regular file (a symbolic link is
// not followed), is answered like a file that cannot be read.
HttpReply programDownloadReply(const QString& programFolder, const QString& encodedName,
                               const HttpRequest& request, const FileNameCheck& isSafeName);
