#include "configfilewriter.h"

#include "configfile.h"
#include "log.h"
#include "logtext.h"
#include "saferewrite.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

namespace {

// Scratch copies are hidden and named after the file they replace, so the
// tree never lists them and leftovers of a killed writer can be found.
SafeRewrite::Options writerOptions(const QString& path)
{
    SafeRewrite::Options options;
    options.scratchPrefix = "." + QFileInfo(path).fileName() + ".";
    options.scratchSuffix = QStringLiteral(".scratch");
    options.removeLeftScratch = true;
    options.backupPath = path + ".bak";
    options.leaveUnchanged = true;
    return options;
}

// The first full key whose new value would replace the file's value with
// text that holds a control character other than the tab (a line break
// would end the line and start another one); empty when there is none.
QString keyWithControlCharacter(const ConfigFile& current, const QMap<QString, QString>& newValues)
{
    for (auto it = newValues.cbegin(); it != newValues.cend(); ++it) {
        const auto now = current.values.constFind(it.key());
        if (now == current.values.cend() || now.value() == it.value()) {
            continue;
        }
        for (const QChar c : it.value()) {
            if (c != QLatin1Char('\t') && c.category() == QChar::Other_Control) {
                return it.key();
            }
        }
    }
    return QString();
}

// The full keys of values that the file does not offer for editing with a
// web annotation.
QStringList keysNotOffered(const ConfigFile& file, const QMap<QString, QString>& values)
{
    QSet<QString> offered;
    for (const WebItem& item : file.webItems) {
        offered.insert(item.group + "/" + item.key);
    }
    QStringList refused;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (!offered.contains(it.key())) {
            refused.append(it.key());
        }
    }
    return refused;
}

} // namespace

ConfigFileWrite writeConfigFile(const QString& path, const QMap<QString, QString>& newValues, WrittenKeys keys)
{
    ConfigFileWrite result;
    SafeRewrite rewrite(path, writerOptions(path), [](const QString& text, int level) { logMessage(text, level); });
    if (!rewrite.load()) {
        result.error = rewrite.error();
        return result;
    }
    const ConfigFile& current = rewrite.current();

    if (keys == WrittenKeys::offeredOnly) {
        result.notOffered = keysNotOffered(current, newValues);
        if (!result.notOffered.isEmpty()) {
            result.error = QString("%1 is not offered for editing").arg(result.notOffered.join(", "));
            return result;
        }
    }

    const QString controlKey = keyWithControlCharacter(current, newValues);
    if (!controlKey.isEmpty()) {
        logMessage(QString("Error: writeConfigFile - %1 : the new value of %2 holds a control character")
                       .arg(path, logSafe(controlKey)),
                   0);
        result.error = QString("the new value of %1 holds a control character (such as a line break)").arg(controlKey);
        return result;
    }

    // A key on several lines has no one value to replace: it is left on all
    // its lines. The values of those lines are gathered, so that a new value
    // that none of them has (the page shows each annotated line's own value)
    // is reported instead of silently dropped.
    QMap<QString, QSet<QString>> repeatedLineValues;
    QMap<QString, QString> written;  // full key -> the value written for it
    const auto decide = [&](const QString& fullKey, const QString& value) -> std::optional<QString> {
        const auto it = newValues.constFind(fullKey);
        if (it == newValues.cend()) {
            return std::nullopt;
        }
        if (current.repeatedKeys.contains(fullKey)) {
            repeatedLineValues[fullKey].insert(value);
            return std::nullopt;
        }
        if (it.value() == value) {
            return std::nullopt;
        }
        logMessage(QString("%1 : %2 changed from %3 -> %4").arg(path, fullKey, logSafe(value), logSafe(it.value())), 2);
        written.insert(fullKey, it.value());
        return it.value();
    };
    // The copy must carry exactly the keys of the file, and differ from it
    // only in the values written: every other line keeps its bytes, and a
    // changed line reads back as its key with the new value.
    const auto onlyValuesChanged = [&](const QString& copyPath, const ConfigFile& copy, const RewriteResult&) -> QString {
        if (copy.keys() != current.keys()) {
            logMessage(QString("Keys of %1 and %2 are not identical!").arg(copyPath, path), 0);
            qDebug().noquote() << copyPath << copy.keys().join(' ');
            qDebug().noquote() << path << current.keys().join(' ');
            return QStringLiteral("its new version would not have the same keys (a new value may hold a line break)");
        }
        QBuffer before;
        before.setData(rewrite.original());
        before.open(QIODevice::ReadOnly);
        QFile after(copyPath);
        const int stray = after.open(QIODevice::ReadOnly) ? firstStrayLine(before, after, written) : 1;
        if (stray == 0) {
            return QString();
        }
        logMessage(QString("Error: writeConfigFile - line %1 of %2 differs from %3 in more than a new value")
                       .arg(stray)
                       .arg(copyPath, path),
                   0);
        return QString("its new version would differ in more than the new values (line %1)").arg(stray);
    };

    const SafeRewrite::Outcome outcome = rewrite.apply(decide, onlyValuesChanged);
    if (outcome.status != SafeRewrite::Status::failed) {
        for (auto it = repeatedLineValues.cbegin(); it != repeatedLineValues.cend(); ++it) {
            if (!it.value().contains(newValues.value(it.key()))) {
                logMessage(QString("writeConfigFile - %1 : %2 occurs on more than one line and is left as it is")
                               .arg(path, it.key()),
                           1);
                result.keptKeys.append(it.key());
            }
        }
    }
    switch (outcome.status) {
    case SafeRewrite::Status::unchanged:
        result.ok = true;
        return result;
    case SafeRewrite::Status::failed:
        result.error = outcome.error;
        return result;
    case SafeRewrite::Status::installed:
        break;
    }
    logMessage(QString("Keys match between old and new version of %1").arg(path), 1);
    result.ok = true;
    result.restartCommands = outcome.copy.restartCommands;
    result.name = outcome.copy.name;
    return result;
}
