/*
 * Escapes client text for the log in one pass, character by character, so a backslash added by an
 * escape is never escaped again.
 */
#include "logtext.h"

namespace zor {
namespace kestro {
namespace daemons {

QString logSafe(const QString& clientText)
{
    QString safe;
    safe.reserve(clientText.size());
    for (const QChar c : clientText) {
        switch (c.unicode()) {
        case '\n': safe += QLatin1String("\\n"); continue;
        case '\r': safe += QLatin1String("\\r"); continue;
        case '\t': safe += QLatin1String("\\t"); continue;
        case '\\': safe += QLatin1String("\\\\"); continue;
        default: break;
        }
        if (c.category() == QChar::Other_Control) {
            // Two hex digits, padded with a zero: the character 0x1b becomes \x1b and 0x07 becomes
            // \x07.
            safe += QString("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            safe += c;
        }
    }
    return safe;
}

} // namespace daemons
} // namespace kestro
} // namespace zor
