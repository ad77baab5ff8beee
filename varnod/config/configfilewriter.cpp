#include "configfilewriter.h"

#include "configfile.h"
#include "log.h"
#include "logtext.h"
#include "saferewrite.h"

#include <QDebug>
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

} // namespace

bool writeConfigFile(const QString& path, const QMap<QString, QString>& newValues,
                     QString& restartCommands, QString& name, QString* error, QStringList* keptKeys)
{
    restartCommands.clear();
    name.clear();
    if (error) {
        error->clear();
    }
    if (keptKeys) {
        keptKeys->clear();
    }

    SafeRewrite rewrite(path, writerOptions(path), [](const QString& text, int level) { logMessage(text, level); });
    if (!rewrite.load()) {
        if (error) {
            *error = rewrite.error();
        }
        return false;
    }
    const ConfigFile& current = rewrite.current();

    // A key on several lines has no one value to replace: it is left on all
    // its lines. The values of those lines are gathered, so that a new value
    // that none of them has (the page shows each annotated line's own value)
    // is reported instead of silently dropped.
    QMap<QString, QSet<QString>> repeatedLineValues;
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
        return it.value();
    };
    // The copy must carry exactly the keys of the file: a new value with a
    // line break in it could otherwise add or hide one.
    const auto sameKeys = [&](const QString& copyPath, const ConfigFile& copy, const RewriteResult&) -> QString {
        if (copy.keys() == current.keys()) {
            return QString();
        }
        logMessage(QString("Keys of %1 and %2 are not identical!").arg(copyPath, path), 0);
        qDebug().noquote() << copyPath << copy.keys().join(' ');
        qDebug().noquote() << path << current.keys().join(' ');
        return QStringLiteral("its new version would not have the same keys (a new value may hold a line break)");
    };

    const SafeRewrite::Outcome outcome = rewrite.apply(decide, sameKeys);
    if (outcome.status != SafeRewrite::Status::failed) {
        for (auto it = repeatedLineValues.cbegin(); it != repeatedLineValues.cend(); ++it) {
            if (!it.value().contains(newValues.value(it.key()))) {
                logMessage(QString("writeConfigFile - %1 : %2 occurs on more than one line and is left as it is")
                               .arg(path, it.key()),
                           1);
                if (keptKeys) {
                    keptKeys->append(it.key());
                }
            }
        }
    }
    switch (outcome.status) {
    case SafeRewrite::Status::unchanged:
        return true;
    case SafeRewrite::Status::failed:
        if (error) {
            *error = outcome.error;
        }
        return false;
    case SafeRewrite::Status::installed:
        break;
    }
    logMessage(QString("Keys match between old and new version of %1").arg(path), 1);
    restartCommands = outcome.copy.restartCommands;
    name = outcome.copy.name;
    return true;
}
