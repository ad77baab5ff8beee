#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QIODevice;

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
    // Full keys that occur on more than one key line (values holds the
    // later line's value). Files repeat keys on purpose (several "server"
    // or "include" lines), so rewrites leave such keys as they are.
    QSet<QString> repeatedKeys;

    // Empties the model and reads the file. False only when it cannot be opened.
    bool read(const QString& path);

    // Empties the model and reads the text of an open device as the file at
    // path (which the items name).
    void read(QIODevice& device, const QString& path);

    // The full keys of values, in map order.
    QStringList keys() const;
};

// Result of one copy through rewriteValues().
struct RewriteResult
{
    bool replacedAny = false;
    QMap<QString, QString> expected;  // full key -> value the written copy carries
    bool writeFailed = false;         // a write to the destination failed
};

// Answers, for a key line's full key and current value, the replacement
// value, or nothing to keep the line as it is.
using RewriteDecision =
    std::function<std::optional<QString>(const QString& fullKey, const QString& value)>;

// Copies a configuration file line by line from source to destination (both
// open devices) and replaces the values that decide() chooses. Lines are
// decoded in the locale's encoding; untouched lines keep their exact bytes,
// also bytes that are not valid in that encoding, and end with a line feed
// where they ended with LF or CR LF (a last line without one stays without).
// A replaced line is written as key, separator, value and a line feed; an
// empty value after a blank separator gets "=" instead, so that the line
// still reads as the key.
RewriteResult rewriteValues(QIODevice& source, QIODevice& destination, const RewriteDecision& decide);

// Compares a file with a copy of it made by rewriteValues(), line by line:
// each line of the copy must have the bytes of the file's line at the same
// place, except that a key line whose full key is in written may instead
// read as the same key, in the same group, with the value written for it.
// Returns 0 when the copy differs from the file in nothing else, otherwise
// the number (from 1) of the first line that does (a line that one of the
// two lacks counts too). A line ending in CR LF matches the same line
// ending in LF.
int firstStrayLine(QIODevice& file, QIODevice& copy, const QMap<QString, QString>& written);
