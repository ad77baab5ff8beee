#include "merge.h"

#include "configfile.h"
#include "console.h"
#include "saferewrite.h"

#include <QCoreApplication>

namespace {

void printValues(const QString& title, const QMap<QString, QString>& values)
{
    printOut(title);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        printOut(it.key() + QLatin1Char(' ') + it.value());
    }
}

// One line on standard error per key that repeats in newconf while the old
// file gave it another value than newconf's last line of it: the old value
// had no one line to go to and was not carried.
void reportKeysNotCarried(const QMap<QString, QString>& oldValues, const ConfigFile& newConfig,
                          const QString& newconf)
{
    QStringList keys(newConfig.repeatedKeys.cbegin(), newConfig.repeatedKeys.cend());
    keys.sort();
    for (const QString& fullKey : keys) {
        const auto old = oldValues.constFind(fullKey);
        if (old != oldValues.constEnd() && old.value() != newConfig.values.value(fullKey)) {
            // Keys before the first group are named without the group's slash.
            const QString shown = fullKey.startsWith(QLatin1Char('/')) ? fullKey.mid(1) : fullKey;
            printError(QStringLiteral("Not carried: ") + shown + QStringLiteral(" occurs on several lines of ") +
                       newconf + QStringLiteral(", which stay as they are"));
        }
    }
}

} // namespace

bool mergeInto(const QMap<QString, QString>& oldValues, int verbosity, const QString& newconf)
{
    // The temporary file lives in newconf's own directory so that the final
    // rename stays within one file system and is atomic.
    SafeRewrite::Options options;
    options.scratchPrefix = QCoreApplication::applicationName() + QLatin1Char('.');
    SafeRewrite rewrite(newconf, options);
    if (!rewrite.load()) {
        return false;
    }

    // A key on several lines of newconf (several "include" or "server"
    // lines) has no one old value to take: all its lines stay as they are.
    // A line whose value is already the old one keeps its exact text.
    const auto carryOld = [&](const QString& fullKey, const QString& value) -> std::optional<QString> {
        const auto it = oldValues.constFind(fullKey);
        if (it == oldValues.constEnd() || it.value() == value || rewrite.current().repeatedKeys.contains(fullKey)) {
            return std::nullopt;
        }
        return it.value();
    };
    // The merged file must read back with exactly the values it was given.
    const auto valuesAsSet = [verbosity](const QString&, const ConfigFile& copy,
                                         const RewriteResult& result) -> QString {
        if (verbosity >= 2) {
            printValues(QStringLiteral("****read"), copy.values);
            printValues(QStringLiteral("****set"), result.expected);
        }
        return copy.values == result.expected ? QString() : QStringLiteral("the merged file reads back differently");
    };
    if (rewrite.apply(carryOld, valuesAsSet).status != SafeRewrite::Status::installed) {
        return false;
    }
    reportKeysNotCarried(oldValues, rewrite.current(), newconf);
    return true;
}
