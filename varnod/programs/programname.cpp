#include "programname.h"

#include "logtext.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

using zor::kestro::daemons::logSafe;

namespace {

// A program listed with an empty suffix is a file without a dot.
QString programFileName(const QString& baseName, const QString& suffix)
{
    return suffix.isEmpty() ? baseName : baseName + QLatin1Char('.') + suffix;
}

} // namespace

bool isSafeProgramName(const QString& name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return false;
    }
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0) {
            return false;
        }
    }
    return true;
}

bool isSafeProgramName(const QString& baseName, const QString& suffix)
{
    // The file name holds the base name, so its check covers the separators
    // of both parts; an empty base name names a hidden file in the folder.
    return baseName != QLatin1String(".") && baseName != QLatin1String("..") &&
           isSafeProgramName(programFileName(baseName, suffix));
}

QString programPath(const QString& folder, const QString& baseName, const QString& suffix)
{
    return folder + QLatin1Char('/') + programFileName(baseName, suffix);
}

NamedProgram programNamedIn(const QByteArray& body)
{
    NamedProgram program;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        program.error = QStringLiteral("Invalid JSON: %1").arg(parseError.errorString());
        return program;
    }
    const QJsonObject o = document.object();
    program.baseName = o.value(QStringLiteral("name")).toString();
    program.suffix = o.value(QStringLiteral("suffix")).toString();
    if (!isSafeProgramName(program.baseName, program.suffix)) {
        program.error =
            QStringLiteral("Refused program name %1.%2").arg(logSafe(program.baseName), logSafe(program.suffix));
    }
    return program;
}
