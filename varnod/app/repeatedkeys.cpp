#include "repeatedkeys.h"

#include <QSet>
#include <QString>

#include <vector>

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text of the JSON string whose contents run from begin to end (quotes
// excluded), escapes resolved as the parser resolves them. False when the
// parser would refuse the string (bytes that are no UTF-8), so that it never
// becomes a key.
bool jsonStringText(const char* begin, const char* end, QString* text)
{
    QByteArray raw;
    for (const char* p = begin; p < end; ++p) {
        if (*p != '\\') {
            raw += *p;
            continue;
        }
        const QString decoded = QString::fromUtf8(raw);
        if (decoded.toUtf8() != raw) {
            return false;
        }
        *text += decoded;
        raw.clear();
        if (++p == end) {
            break;
        }
        switch (*p) {
        case 'b': *text += QLatin1Char('\b'); break;
        case 'f': *text += QLatin1Char('\f'); break;
        case 'n': *text += QLatin1Char('\n'); break;
        case 'r': *text += QLatin1Char('\r'); break;
        case 't': *text += QLatin1Char('\t'); break;
        case 'u': {
            int unit = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = (p + 1 < end) ? hexValue(p[1]) : -1;
                if (digit < 0) {
                    return false;
                }
                unit = unit * 16 + digit;
                ++p;
            }
            *text += QChar(ushort(unit));
            break;
        }
        default: *text += QLatin1Char(*p); break;
        }
    }
    const QString decoded = QString::fromUtf8(raw);
    if (decoded.toUtf8() != raw) {
        return false;
    }
    *text += decoded;
    return true;
}

} // namespace


bool hasRepeatedContainerKey(const QByteArray& body)
{
    // One entry per open array or object, as deep as the parser goes, with
    // the keys of an object that had an array or object value.
    struct Level
    {
        bool object;
        QSet<QString> containerKeys;
    };
    const int maxDepth = 1024;
    std::vector<Level> levels;
    int beyondMaxDepth = 0;

    const char* p = body.constData();
    const char* const end = p + body.size();
    while (p < end) {
        const char c = *p;
        if (c == '{' || c == '[') {
            if (int(levels.size()) < maxDepth) {
                levels.push_back(Level{c == '{', {}});
            } else {
                ++beyondMaxDepth;
            }
            ++p;
        } else if (c == '}' || c == ']') {
            if (beyondMaxDepth > 0) {
                --beyondMaxDepth;
            } else if (!levels.empty()) {
                levels.pop_back();
            }
            ++p;
        } else if (c == '"') {
            const char* const begin = ++p;
            while (p < end && *p != '"') {
                p += (*p == '\\' && p + 1 < end) ? 2 : 1;
            }
            if (p >= end) {
                return false;
            }
            const char* const stringEnd = p++;
            // A string followed by ":" inside an object is a key.
            const char* next = p;
            while (next < end && isJsonSpace(*next)) {
                ++next;
            }
            if (next == end || *next != ':' || levels.empty() || !levels.back().object
                || beyondMaxDepth > 0) {
                continue;
            }
            ++next;
            while (next < end && isJsonSpace(*next)) {
                ++next;
            }
            QString key;
            if (!jsonStringText(begin, stringEnd, &key)) {
                continue;
            }
            Level& level = levels.back();
            if (level.containerKeys.contains(key)) {
                return true;
            }
            if (next < end && (*next == '{' || *next == '[')) {
                level.containerKeys.insert(key);
            }
        } else {
            ++p;
        }
    }
    return false;
}
