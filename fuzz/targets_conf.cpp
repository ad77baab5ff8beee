// Configuration file reader and rewriter.
//
// Input layout of both targets: one flag byte, then the file text. Flag bit 0
// puts a long comment line in front, so that the text straddles the 16 Ki
// character blocks in which the library reads.

#include "configfile.h"
#include "targets.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextCodec>

#include <optional>

namespace fuzz {

namespace {

QByteArray withBlockPadding(quint8 flags, const QByteArray& text)
{
    if ((flags & 1) == 0) {
        return text;
    }
    // The block boundary falls within the first 64 characters of the text.
    const int fill = 16384 - 2 - ((flags >> 1) % 64);
    return "#" + QByteArray(fill, 'x') + "\n" + text;
}

// The grammar of one trimmed line, written down independently of the library
// as the reference for its results.
struct RefLine
{
    enum class Class { blank, comment, header, key, ignored };
    Class cls = Class::blank;
    QString key;
    QChar separator;
    QString value;
    QString group;
};

RefLine classifyReference(const QString& t)
{
    RefLine line;
    if (t.isEmpty()) {
        return line;
    }
    if (t.startsWith(QLatin1Char('#')) || t.startsWith(QLatin1Char(';'))) {
        line.cls = RefLine::Class::comment;
        return line;
    }
    if (t.size() >= 2 && t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']'))) {
        line.cls = RefLine::Class::header;
        line.group = t.mid(1, t.size() - 2);
        return line;
    }
    for (int p = 0; p < t.size(); ++p) {
        if (t.at(p) == QLatin1Char('=') || t.at(p).isSpace()) {
            line.cls = RefLine::Class::key;
            line.key = t.left(p);
            line.separator = t.at(p);
            line.value = t.mid(p + 1);
            return line;
        }
    }
    line.cls = RefLine::Class::ignored;
    return line;
}

const char* const target = "conf";

// The lines of a file as bytes: split at LF, a CR before the LF dropped, and
// the piece after the last LF a line only when it is not empty.
QList<QByteArray> splitByteLines(const QByteArray& bytes)
{
    if (bytes.isEmpty()) {
        return {};
    }
    QList<QByteArray> lines = bytes.split('\n');
    const bool lastTerminated = bytes.endsWith('\n');
    if (lastTerminated) {
        lines.removeLast();
    }
    for (int i = 0; i < lines.size(); ++i) {
        if ((i + 1 < lines.size() || lastTerminated) && lines[i].endsWith('\r')) {
            lines[i].chop(1);
        }
    }
    return lines;
}

} // namespace

QString confRead(Environment& environment, const QByteArray& input)
{
    const quint8 flags = input.isEmpty() ? 0 : quint8(input.at(0));
    const QString name = QStringLiteral("read.conf");
    if (!environment.writeFile(name, withBlockPadding(flags, input.mid(1)))) {
        return detail::failure(target, "cannot write the input file");
    }
    const QString path = environment.path(name);

    ConfigFile config;
    if (!config.read(path)) {
        return detail::failure(target, "read() of an existing file returned false");
    }

    QByteArray bytes;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return detail::failure(target, "cannot reopen the input file");
        }
        bytes = file.readAll();
    }

    // Copying without replacements gives the file back byte for byte but for
    // CR LF line ends, which become LF, and sees the same values as the reader.
    QByteArray copy;
    RewriteResult result;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return detail::failure(target, "cannot reopen the input file");
        }
        QBuffer destination(&copy);
        destination.open(QIODevice::WriteOnly);
        result = rewriteValues(file, destination,
                               [](const QString&, const QString&) { return std::optional<QString>(); });
    }
    if (copy != QByteArray(bytes).replace("\r\n", "\n")) {
        return detail::failure(target, "a copy without replacements differs from the source lines");
    }
    if (result.replacedAny) {
        return detail::failure(target, "replacedAny is set although nothing was replaced");
    }
    if (result.expected != config.values) {
        return detail::failure(target, "the rewriter's values differ from the reader's");
    }

    const QString absolutePath = QFileInfo(path).absoluteFilePath();
    for (const WebItem& item : config.webItems) {
        if (item.file != absolutePath) {
            return detail::failure(target, "a web item names another file: " + item.file);
        }
        if (!config.values.contains(item.group + QLatin1Char('/') + item.key)) {
            return detail::failure(target, "a web item's key is not among the values: " + item.key);
        }
        if (item.kind == WebItemKind::input && !item.params.isEmpty()) {
            return detail::failure(target, "an input item has parameters");
        }
    }
    if (!config.restartCommands.isEmpty() && !config.restartCommands.endsWith(QLatin1Char('\n'))) {
        return detail::failure(target, "restartCommands does not end with a line feed");
    }
    if (config.name != config.name.trimmed()) {
        return detail::failure(target, "the name is not trimmed");
    }
    return QString();
}

QString confRewrite(Environment&, const QByteArray& input)
{
    const quint8 flags = input.size() > 0 ? quint8(input.at(0)) : 0;
    const uint seed = input.size() > 1 ? quint8(input.at(1)) : 0;
    const QByteArray bytes = withBlockPadding(flags, input.mid(2));

    // Replacement texts that keep the class of the rebuilt line.
    static const QStringList replacements = {
        QStringLiteral("X"), QStringLiteral("1 2"), QStringLiteral("=v"), QString(),
        QStringLiteral("a#b"), QStringLiteral("[x"), QStringLiteral(" lead"),
    };
    // One decision per full key, so that repeated keys are treated alike.
    const auto decide = [seed](const QString& fullKey, const QString&) -> std::optional<QString> {
        const uint h = qHash(fullKey, seed);
        if (h % 4 == 0) {
            return std::nullopt;
        }
        return replacements.at(int(h % uint(replacements.size())));
    };

    // Reference: the lines of the source, each key line replaced as decided
    // and every other line kept byte for byte. A line feed byte is always a
    // line feed character, so the decoded lines pair with the byte lines.
    QByteArray expectedBytes;
    QMap<QString, QString> expectedValues;
    bool expectedReplaced = false;
    {
        const QList<QByteArray> byteLines = splitByteLines(bytes);
        const QStringList lines = splitLines(QTextCodec::codecForLocale()->toUnicode(bytes));
        if (lines.size() != byteLines.size()) {
            return detail::failure(target, "the decoded text has another number of lines");
        }
        QString group;
        for (int i = 0; i < lines.size(); ++i) {
            const RefLine parsed = classifyReference(lines.at(i).trimmed());
            if (parsed.cls == RefLine::Class::header) {
                group = parsed.group;
            }
            std::optional<QString> replacement;
            if (parsed.cls == RefLine::Class::key) {
                const QString fullKey = group + QLatin1Char('/') + parsed.key;
                replacement = decide(fullKey, parsed.value);
                expectedValues[fullKey] = replacement ? *replacement : parsed.value;
                expectedReplaced = expectedReplaced || replacement.has_value();
            }
            if (replacement) {
                const QChar separator =
                    replacement->isEmpty() && parsed.separator.isSpace() ? QChar('=') : parsed.separator;
                expectedBytes += (parsed.key + separator + *replacement + QLatin1Char('\n')).toUtf8();
            } else {
                expectedBytes += byteLines.at(i);
                if (i + 1 < lines.size() || bytes.endsWith('\n')) {
                    expectedBytes += '\n';
                }
            }
        }
    }

    QByteArray source = bytes;
    QByteArray output;
    RewriteResult result;
    {
        QBuffer in(&source);
        in.open(QIODevice::ReadOnly);
        QBuffer out(&output);
        out.open(QIODevice::WriteOnly);
        result = rewriteValues(in, out, decide);
    }
    if (output != expectedBytes) {
        return detail::failure(target, "the rewritten text differs from the reference");
    }
    if (result.expected != expectedValues) {
        return detail::failure(target, "expected differs from the values written");
    }
    if (result.replacedAny != expectedReplaced || result.writeFailed) {
        return detail::failure(target, "replacedAny or writeFailed is wrong");
    }

    // Reading the written text again finds the values that expected promises.
    QByteArray copy;
    QBuffer in(&output);
    in.open(QIODevice::ReadOnly);
    QBuffer out(&copy);
    out.open(QIODevice::WriteOnly);
    const RewriteResult reread = rewriteValues(in, out, RewriteDecision());
    if (reread.expected != result.expected) {
        return detail::failure(target, "the written text reads back with other values");
    }
    return QString();
}

} // namespace fuzz
