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

} // namespace

bool mergeInto(const QMap<QString, QString>& oldValues, int verbosity, const QString& newconf)
{
    // The temporary file lives in newconf's own directory so that the final
    // rename stays within one file system and is atomic.
    SafeRewrite::Options options;
    options.scratchPrefix = QCoreApplication::applicationName() + QLatin1Char('.');
    SafeRewrite rewrite(newconf, options);

    const auto carryOld = [&oldValues](const QString& fullKey, const QString&) -> std::optional<QString> {
        const auto it = oldValues.constFind(fullKey);
        if (it == oldValues.constEnd()) {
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
    return rewrite.apply(carryOld, valuesAsSet).status == SafeRewrite::Status::installed;
}
