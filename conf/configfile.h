#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QTextStream;

// How the web front end may edit an annotated value.
enum class WebItemKind : qint32 {
    input,
    selection,
    fileSelection,
};

// One value marked by a web annotation.
struct WebItem
{
    WebItemKind kind = WebItemKind::input;
    QString file;        // absolute path of the file that was read
    QString group;       // group name of the key line
    QString key;         // key without the group
    QString value;
    QStringList params;  // parameter words of the annotation
};

// The in-memory model of one configuration file. Never written back: every
// change goes through rewriteValues().
class ConfigFile
{
public:
    // Trace level of the reader (0: silent). With 1 or more each key line is
    // written to standard output as it is read, with 2 or more also each
    // annotated key. A read does not reset it.
    int verbosity = 0;

    QMap<QString, QString> values;  // full key ("group/key") -> value
    QList<WebItem> webItems;
    QString restartCommands;        // every restart command, each followed by "\n"
    QString name;                   // last name of any restart block

    // Empties the model and reads the file. False only when it cannot be opened.
    bool read(const QString& path);

    // The full keys of values, in map order.
    QStringList keys() const;
};

// Result of one copy through rewriteValues().
struct RewriteResult
{
    bool replacedAny = false;
    QMap<QString, QString> expected;  // full key -> value the written copy carries
};

// Answers, for a key line's full key and current value, the replacement
// value, or nothing to keep the line as it is.
using RewriteDecision =
    std::function<std::optional<QString>(const QString& fullKey, const QString& value)>;

// Copies a configuration text line by line from source to destination and
// replaces the values that decide() chooses. Untouched lines keep their exact
// characters.
RewriteResult rewriteValues(QTextStream& source, QTextStream& destination,
                            const RewriteDecision& decide);
