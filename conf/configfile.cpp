#include "configfile.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

namespace {

// White space as the file format understands it: the ASCII blanks and every
// Unicode space character.
inline bool isBlank(QChar c)
{
    const ushort u = c.unicode();
    if (u < 0x80) {
        return u == ' ' || (u >= '\t' && u <= '\r');
    }
    return c.isSpace();
}

QStringView trimmedView(const QString& line)
{
    const QChar* const begin = line.constData();
    const QChar* first = begin;
    const QChar* last = begin + line.size();
    while (first < last && isBlank(*first)) {
        ++first;
    }
    while (last > first && isBlank(last[-1])) {
        --last;
    }
    return QStringView(first, last - first);
}

inline bool startsWithMarker(QStringView t, QLatin1String marker, bool hashOnly)
{
    if (t.isEmpty()) {
        return false;
    }
    const QChar lead = t.front();
    if (lead != QLatin1Char('#') && (hashOnly || lead != QLatin1Char(';'))) {
        return false;
    }
    return t.mid(1).startsWith(marker);
}

enum class LineClass { blank, comment, header, key, ignored };

// One line split along the grammar of the file format; the views point into
// the trimmed line.
struct Line
{
    LineClass cls = LineClass::blank;
    QStringView key;
    QChar separator;
    QStringView value;
    QStringView group;
};

Line classify(QStringView t)
{
    Line line;
    if (t.isEmpty()) {
        line.cls = LineClass::blank;
        return line;
    }
    const QChar first = t.front();
    if (first == QLatin1Char('#') || first == QLatin1Char(';')) {
        line.cls = LineClass::comment;
        return line;
    }
    if (first == QLatin1Char('[') && t.size() >= 2 && t.back() == QLatin1Char(']')) {
        line.cls = LineClass::header;
        line.group = t.mid(1, t.size() - 2);
        return line;
    }
    const QChar* const data = t.data();
    const qsizetype size = t.size();
    for (qsizetype p = 0; p < size; ++p) {
        const QChar c = data[p];
        if (c == QLatin1Char('=') || isBlank(c)) {
            line.cls = LineClass::key;
            line.key = t.left(p);
            line.separator = c;
            line.value = t.mid(p + 1);
            return line;
        }
    }
    line.cls = LineClass::ignored;
    return line;
}

QString fullKeyOf(const QString& group, QStringView key)
{
    QString fullKey;
    fullKey.reserve(group.size() + 1 + int(key.size()));
    fullKey.append(group);
    fullKey.append(QLatin1Char('/'));
    fullKey.append(key);
    return fullKey;
}

// Writes one trace line to standard output in UTF-8 and flushes it at once,
// so that the trace interleaves correctly with other output of the tool.
void traceLine(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// T with every occurrence of "#" or ";" followed by the marker removed, trimmed.
QString stripMarker(QStringView t, QLatin1String marker)
{
    QString text = t.toString();
    text.remove(QLatin1Char('#') + marker);
    text.remove(QLatin1Char(';') + marker);
    return text.trimmed();
}

WebItem webItemFrom(QStringView t)
{
    QStringList words;
    const qsizetype size = t.size();
    qsizetype p = 0;
    while (p < size) {
        while (p < size && isBlank(t[p])) {
            ++p;
        }
        const qsizetype start = p;
        while (p < size && !isBlank(t[p])) {
            ++p;
        }
        if (p > start) {
            words.append(t.mid(start, p - start).toString());
        }
    }

    WebItem item;
    const QString kindWord = words.size() >= 2 ? words.at(1) : QString();
    if (kindWord == QLatin1String("selection")) {
        item.kind = WebItemKind::selection;
    } else if (kindWord == QLatin1String("fileselection")) {
        item.kind = WebItemKind::fileSelection;
    } else {
        item.kind = WebItemKind::input;
    }
    if (item.kind != WebItemKind::input) {
        item.params = words.mid(2);
    }
    return item;
}

const QLatin1String restartMarker("@restart command begin");
const QLatin1String nameMarker("@name");
const QLatin1String cmdMarker("@cmd");
const QLatin1String webMarker("@web");

bool opensRestartBlock(QStringView t)
{
    return t.size() == 1 + restartMarker.size() && startsWithMarker(t, restartMarker, false);
}

} // namespace

bool ConfigFile::read(const QString& path)
{
    values.clear();
    webItems.clear();
    restartCommands.clear();
    name.clear();

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QString absolutePath = QFileInfo(path).absoluteFilePath();

    QTextStream in(&file);
    QString line;
    QString group;
    std::optional<WebItem> pending;
    bool carried = false;  // line already read by the end of a restart block

    for (;;) {
        const bool afterBlock = carried;
        if (!carried && !in.readLineInto(&line)) {
            break;
        }
        carried = false;
        QStringView t = trimmedView(line);

        if (!afterBlock && opensRestartBlock(t)) {
            while (in.readLineInto(&line)) {
                t = trimmedView(line);
                if (!t.startsWith(QLatin1Char('#'))) {
                    carried = true;
                    break;
                }
                if (startsWithMarker(t, nameMarker, true)) {
                    name = stripMarker(t, nameMarker);
                } else if (startsWithMarker(t, cmdMarker, true)) {
                    restartCommands += stripMarker(t, cmdMarker);
                    restartCommands += QLatin1Char('\n');
                }
            }
            if (!carried) {
                break;
            }
            continue;
        }

        if (startsWithMarker(t, webMarker, false)) {
            pending = webItemFrom(t);
        }

        const Line parsed = classify(t);
        switch (parsed.cls) {
        case LineClass::blank:
        case LineClass::comment:
            break;
        case LineClass::header:
            group = parsed.group.toString();
            pending.reset();
            break;
        case LineClass::ignored:
            pending.reset();
            break;
        case LineClass::key: {
            const QString fullKey = fullKeyOf(group, parsed.key);
            const QString value = parsed.value.toString();
            values.insert(fullKey, value);
            if (verbosity >= 1) {
                traceLine(fullKey + QLatin1String(" : ") + value);
            }
            if (pending) {
                pending->file = absolutePath;
                pending->group = group;
                pending->key = parsed.key.toString();
                pending->value = value;
                if (verbosity >= 2) {
                    traceLine(QLatin1String("webItemFound ") + pending->key);
                }
                webItems.append(std::move(*pending));
                pending.reset();
            }
            break;
        }
        }
    }
    file.close();
    return true;
}

QStringList ConfigFile::keys() const
{
    return values.keys();
}

RewriteResult rewriteValues(QTextStream& source, QTextStream& destination,
                            const RewriteDecision& decide)
{
    RewriteResult result;
    QString group;
    QString line;
    QString next;
    if (!source.readLineInto(&line)) {
        return result;
    }
    for (;;) {
        bool unchanged = true;
        const Line parsed = classify(trimmedView(line));
        if (parsed.cls == LineClass::key) {
            const QString fullKey = fullKeyOf(group, parsed.key);
            const QString value = parsed.value.toString();
            std::optional<QString> replacement = decide ? decide(fullKey, value) : std::nullopt;
            if (replacement) {
                destination << parsed.key << parsed.separator << *replacement << '\n';
                result.expected.insert(fullKey, *replacement);
                result.replacedAny = true;
                unchanged = false;
            } else {
                result.expected.insert(fullKey, value);
            }
        } else if (parsed.cls == LineClass::header) {
            group = parsed.group.toString();
        }
        if (unchanged) {
            destination << line;
        }
        if (!source.readLineInto(&next)) {
            break;
        }
        if (unchanged) {
            destination << '\n';
        }
        line.swap(next);
    }
    return result;
}
