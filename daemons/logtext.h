#pragma once

#include <QString>

namespace zor {
namespace kestro {
namespace daemons {

// Makes text that came from a client safe to put into a log line: a line feed,
// carriage return or tab becomes a backslash and n, r or t; every other
// control character (C0, DEL and C1) becomes \xNN; a backslash is doubled, so
// an escape in the log always means an escaped character. Everything else is
// kept as it is. Use it on each piece of client text before it is placed into
// a log message, never on the whole message.
QString logSafe(const QString& clientText);

} // namespace daemons
} // namespace kestro
} // namespace zor
