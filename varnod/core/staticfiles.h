#pragma once
// Files varnod serves as they are: the web front end from the resource
// folder and stored programs for download.

#include "httpmessage.h"

#include <QString>

// True when no segment of the (still encoded) request path is "..".
bool hasNoParentSegment(const QString& path);

// The content type of a static file, chosen by the text after the last ".".
QString staticContentType(const QString& path);

// The percent-decoded text of an encoded URI component; false in *ok when an
// escape is not "%" and two hexadecimal digits.
QString percentDecoded(const QString& encoded, bool* ok);

// The front-end file for a request path: "/" is index.html; a path with a
// ".." segment or a file that cannot be read is answered 500.
HttpReply staticFileReply(const QString& resourceFolder, const QString& path);

// A stored program for download, named by the encoded rest of the request
// path; a name that would leave the program folder, and anything there but a
// regular file (a symbolic link is not followed), is answered like a file
// that cannot be read.
HttpReply programDownloadReply(const QString& programFolder, const QString& encodedName);
