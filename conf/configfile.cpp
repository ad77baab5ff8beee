#include "configfile.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QTextCodec>
#include <QTextDecoder>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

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

QStringView trimmedView(QStringView line)
{
    const QChar* first = line.data();
    const QChar* last = first + line.size();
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

// Splits the bytes of a device into lines and decodes each in the locale's
// encoding. A line ends with LF or CR LF, the terminator is not part of it,
// and a last line without terminator counts. bytes() is the line as it is in
// the file, text() the same line decoded: a rewrite copies the bytes of the
// lines it keeps, so bytes that are not valid in the encoding survive.
// The device is read in large blocks and both views reuse their memory: a
// line costs no allocation, and a returned view stays valid until the next
// call.
class LineReader
{
public:
    explicit LineReader(QIODevice& device)
        : device_(device)
        , decoder_(QTextCodec::codecForLocale())
        , utf8_(QTextCodec::codecForLocale()->mibEnum() == 106)
    {
    }

    bool next()
    {
        for (;;) {
            // Bytes before scanned_ hold no line feed: a long line is
            // searched once, not again after every block appended to it.
            const int end = buffer_.indexOf('\n', qMax(pos_, scanned_));
            if (end >= 0) {
                take(pos_, end + 1, true);
                pos_ = end + 1;
                return true;
            }
            if (atEnd_) {
                if (pos_ < buffer_.size()) {
                    // The decoder is given a line end, so that a sequence
                    // cut off by the end of the file still shows.
                    buffer_.append('\n');
                    take(pos_, buffer_.size(), false);
                    pos_ = buffer_.size();
                    return true;
                }
                return false;
            }
            buffer_.remove(0, pos_);
            pos_ = 0;
            scanned_ = buffer_.size();
            const qint64 before = buffer_.size();
            buffer_.resize(int(before + blockSize));
            const qint64 got = device_.read(buffer_.data() + before, blockSize);
            buffer_.resize(int(before + qMax<qint64>(got, 0)));
            if (got <= 0) {
                atEnd_ = true;
            }
        }
    }

    const char* bytes() const { return buffer_.constData() + bytesFrom_; }
    int bytesLength() const { return bytesLength_; }
    // False only for a last line that the file does not end with a line feed.
    bool terminated() const { return terminated_; }
    QStringView text() const { return QStringView(text_).left(textLength_); }

private:
    // The line in buffer_[from, to), to just after its line feed (real or
    // appended at the end of the file).
    void take(int from, int to, bool realEnd)
    {
        if (!utf8_ || !widenAscii(from, to)) {
            text_.resize(0);  // keeps the capacity; the decoder appends
            decoder_.toUnicode(&text_, buffer_.constData() + from, to - from);
        }
        afterFirst_ = true;
        textLength_ = text_.size();
        if (textLength_ > 0 && text_.at(textLength_ - 1) == QLatin1Char('\n')) {
            --textLength_;
        }
        int last = to - 1;  // the line feed
        if (realEnd && last > from && buffer_.at(last - 1) == '\r') {
            --last;
            if (textLength_ > 0 && text_.at(textLength_ - 1) == QLatin1Char('\r')) {
                --textLength_;
            }
        }
        bytesFrom_ = from;
        bytesLength_ = last - from;
        terminated_ = realEnd;
    }

    // Most lines are plain ASCII, which UTF-8 decodes to the same code
    // units. Such a line after the first (where the decoder drops a byte
    // order mark) needs no decoder: every earlier line ended with a line
    // feed, so the decoder holds no unfinished sequence either.
    bool widenAscii(int from, int to)
    {
        if (!afterFirst_) {
            return false;
        }
        text_.resize(to - from);
        QChar* out = text_.data();
        const char* in = buffer_.constData() + from;
        for (int i = 0; i < to - from; ++i) {
            const uchar c = uchar(in[i]);
            if (c >= 0x80) {
                return false;
            }
            out[i] = QChar(c);
        }
        return true;
    }

    static constexpr qint64 blockSize = 16 * 1024;

    QIODevice& device_;
    QTextDecoder decoder_;
    const bool utf8_;
    bool afterFirst_ = false;
    QByteArray buffer_;
    QString text_;
    int textLength_ = 0;
    int bytesFrom_ = 0;
    int bytesLength_ = 0;
    bool terminated_ = false;
    int pos_ = 0;
    int scanned_ = 0;
    bool atEnd_ = false;
};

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

// Collects full key -> value entries in file order and turns them into the
// ordered map at the end. Sorting the whole list once and appending to the
// map in key order is markedly cheaper than inserting each entry into the
// tree as it is read. For a key that occurs more than once the later entry
// wins.
class EntryCollector
{
public:
    void add(QString fullKey, QString value)
    {
        entries_.emplace_back(std::move(fullKey), std::move(value));
    }

    // repeated, when given, gets the full keys that were added more than once.
    QMap<QString, QString> take(QSet<QString>* repeated = nullptr)
    {
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return lessByCodeUnits(a.first, b.first); });
        QMap<QString, QString> map;
        const size_t count = entries_.size();
        for (size_t i = 0; i < count; ++i) {
            if (i + 1 < count && entries_[i + 1].first == entries_[i].first) {
                if (repeated) {
                    repeated->insert(entries_[i].first);
                }
                continue;
            }
            map.insert(map.constEnd(), entries_[i].first, entries_[i].second);
        }
        entries_.clear();
        return map;
    }

private:
    using Entry = std::pair<QString, QString>;

    // The order of QString's operator< (UTF-16 code units), inlined: keys
    // are short and mostly differ after a common group prefix.
    static bool lessByCodeUnits(const QString& a, const QString& b)
    {
        const QChar* x = a.constData();
        const QChar* y = b.constData();
        const int common = qMin(a.size(), b.size());
        for (int i = 0; i < common; ++i) {
            if (x[i] != y[i]) {
                return x[i].unicode() < y[i].unicode();
            }
        }
        return a.size() < b.size();
    }

    std::vector<Entry> entries_;
};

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

const int outputBlock = 16 * 1024;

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
    repeatedKeys.clear();

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    read(file, path);
    return true;
}

void ConfigFile::read(QIODevice& file, const QString& path)
{
    values.clear();
    webItems.clear();
    restartCommands.clear();
    name.clear();
    repeatedKeys.clear();
    const QString absolutePath = QFileInfo(path).absoluteFilePath();

    LineReader lines(file);
    QString group;
    EntryCollector entries;
    std::optional<WebItem> pending;
    bool carried = false;  // line already read by the end of a restart block

    for (;;) {
        const bool afterBlock = carried;
        if (!carried && !lines.next()) {
            break;
        }
        carried = false;
        QStringView t = trimmedView(lines.text());

        if (!afterBlock && opensRestartBlock(t)) {
            while (lines.next()) {
                t = trimmedView(lines.text());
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
            QString fullKey = fullKeyOf(group, parsed.key);
            QString value = parsed.value.toString();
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
            entries.add(std::move(fullKey), std::move(value));
            break;
        }
        }
    }
    values = entries.take(&repeatedKeys);
}

QStringList ConfigFile::keys() const
{
    return values.keys();
}

RewriteResult rewriteValues(QIODevice& source, QIODevice& destination, const RewriteDecision& decide)
{
    RewriteResult result;
    // Lines are gathered and handed to the destination in blocks.
    QByteArray pending;
    pending.reserve(int(outputBlock) + 1024);
    const auto flush = [&] {
        if (!pending.isEmpty() && destination.write(pending) != pending.size()) {
            result.writeFailed = true;
        }
        pending.resize(0);
    };
    const auto write = [&](const char* data, int size) {
        pending.append(data, size);
        if (pending.size() >= outputBlock) {
            flush();
        }
    };
    QTextCodec* const codec = QTextCodec::codecForLocale();
    QString group;
    EntryCollector expected;
    LineReader lines(source);
    while (lines.next()) {
        bool unchanged = true;
        const Line parsed = classify(trimmedView(lines.text()));
        if (parsed.cls == LineClass::key) {
            QString fullKey = fullKeyOf(group, parsed.key);
            QString value = parsed.value.toString();
            std::optional<QString> replacement = decide ? decide(fullKey, value) : std::nullopt;
            if (replacement) {
                // After a blank an empty value would leave "key" alone on
                // its line, which reads as no key at all.
                const QChar separator =
                    replacement->isEmpty() && parsed.separator != QLatin1Char('=') ? QChar('=') : parsed.separator;
                QString text;
                text.reserve(int(parsed.key.size()) + 2 + replacement->size());
                text.append(parsed.key).append(separator).append(*replacement).append(QLatin1Char('\n'));
                const QByteArray encoded = codec->fromUnicode(text);
                write(encoded.constData(), encoded.size());
                expected.add(std::move(fullKey), std::move(*replacement));
                result.replacedAny = true;
                unchanged = false;
            } else {
                expected.add(std::move(fullKey), std::move(value));
            }
        } else if (parsed.cls == LineClass::header) {
            group = parsed.group.toString();
        }
        if (unchanged) {
            write(lines.bytes(), lines.bytesLength());
            if (lines.terminated()) {
                write("\n", 1);
            }
        }
    }
    flush();
    result.expected = expected.take();
    return result;
}

int firstStrayLine(QIODevice& file, QIODevice& copy, const QMap<QString, QString>& written)
{
    LineReader before(file);
    LineReader after(copy);
    QString group;
    for (int number = 1;; ++number) {
        const bool more = before.next();
        if (after.next() != more) {
            return number;
        }
        if (!more) {
            return 0;
        }
        const Line was = classify(trimmedView(before.text()));
        if (was.cls == LineClass::header) {
            group = was.group.toString();
        }
        if (before.bytesLength() == after.bytesLength()
            && std::equal(before.bytes(), before.bytes() + before.bytesLength(), after.bytes())) {
            continue;
        }
        if (was.cls != LineClass::key) {
            return number;
        }
        const auto value = written.constFind(fullKeyOf(group, was.key));
        const Line is = classify(trimmedView(after.text()));
        if (value == written.cend() || is.cls != LineClass::key || is.key != was.key || is.value != *value) {
            return number;
        }
    }
}
