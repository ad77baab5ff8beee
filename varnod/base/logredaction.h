#pragma once
// What of a request may be written to a log, the journal or an echo: session
// keys and credentials never are, and control characters are escaped.

#include <QString>
#include <QStringList>

// A short tag for a session key in log lines ("#" and 8 hex digits): the same
// key gives the same tag while the process runs, and the tag tells nothing
// about the key (keyed hash with a random key made at start-up). Empty for an
// empty key.
QString sidHash(const QString& sid);

// The lines of a request's text form (request line and header lines, as a
// client sent them, separated by CRLF), fit for a log line or an echo:
// - the value of every query parameter sid (in the request target and in
//   header values such as Referer) is replaced by its sidHash();
// - the values of the headers Authorization, Proxy-Authorization and Cookie
//   (with their folded continuation lines) are replaced by "***", also where
//   a line ends in CR or LF alone;
// - every line is made safe with logSafe() (control characters escaped, so a
//   lone CR or LF shows as \r or \n).
// The DELETE echo and the request log both use it.
QStringList redactedRequestLines(const QString& requestText);
