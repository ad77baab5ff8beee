// Configuration file reader and rewriter.
//
// Input layout of both targets: one flag byte, then the file text. Flag bit 0
// puts a long comment line in front, so that the text straddles the 16 Ki
// character blocks in which the library reads.

#include "configfile.h"
#include "targets.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>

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

    QString text;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return detail::failure(target, "cannot reopen the input file");
        }
        QTextStream stream(&file);
        text = stream.readAll();
    }

    // Copying without replacements gives the lines back, joined by single
    // line feeds, and sees the same values as the reader.
    QString copy;
    RewriteResult result;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return detail::failure(target, "cannot reopen the input file");
        }
        QTextStream source(&file);
        QTextStream destination(&copy);
        result = rewriteValues(source, destination,
                               [](const QString&, const QString&) { return std::optional<QString>(); });
        destination.flush();
    }
    if (copy != splitLines(text).join(QLatin1Char('\n'))) {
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
    const QString text = QString::fromUtf8(withBlockPadding(flags, input.mid(2)));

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

    // Reference: the lines of the source, each key line replaced as decided.
    QString expectedText;
    QMap<QString, QString> expectedValues;
    bool expectedReplaced = false;
    bool keyLost = false;  // an empty value after a blank separator: "k " reads as no key
    {
        const QStringList lines = splitLines(text);
        QString group;
        for (int i = 0; i < lines.size(); ++i) {
            const QString& line = lines.at(i);
            const RefLine parsed = classifyReference(line.trimmed());
            if (parsed.cls == RefLine::Class::header) {
                group = parsed.group;
            }
            std::optional<QString> replacement;
            if (parsed.cls == RefLine::Class::key) {
                const QString fullKey = group + QLatin1Char('/') + parsed.key;
                replacement = decide(fullKey, parsed.value);
                expectedValues[fullKey] = replacement ? *replacement : parsed.value;
                if (replacement) {
                    expectedReplaced = true;
                    keyLost = keyLost || (replacement->isEmpty() && parsed.separator.isSpace());
                }
            }
            if (replacement) {
                expectedText += parsed.key + parsed.separator + *replacement + QLatin1Char('\n');
            } else {
                expectedText += line;
                if (i + 1 < lines.size()) {
                    expectedText += QLatin1Char('\n');
                }
            }
        }
    }

    QString source = text;
    QString output;
    RewriteResult result;
    {
        QTextStream in(&source, QIODevice::ReadOnly);
        QTextStream out(&output, QIODevice::WriteOnly);
        result = rewriteValues(in, out, decide);
        out.flush();
    }
    if (output != expectedText) {
        return detail::failure(target, "the rewritten text differs from the reference");
    }
    if (result.expected != expectedValues) {
        return detail::failure(target, "expected differs from the values written");
    }
    if (result.replacedAny != expectedReplaced) {
        return detail::failure(target, "replacedAny is wrong");
    }

    // Reading the written text again finds the values that expected promises.
    if (!keyLost) {
        QString copy;
        QTextStream in(&output, QIODevice::ReadOnly);
        QTextStream out(&copy, QIODevice::WriteOnly);
        const RewriteResult reread = rewriteValues(in, out, RewriteDecision());
        if (reread.expected != result.expected) {
            return detail::failure(target, "the written text reads back with other values");
        }
    }
    return QString();
}

} // namespace fuzz
