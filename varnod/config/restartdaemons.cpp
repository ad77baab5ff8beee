/*
 * Turns a JSON request into the arguments of a configured command and starts it without waiting
 * for it. The names are all checked before anything starts, so one refused name stops the whole
 * request.
 */
#include "restartdaemons.h"

#include "log.h"
#include "logtext.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

namespace {

// The first character may not be "-", so that the command cannot take a name for an option: "-f"
// is refused, "a-f" passes. An empty name fails too.
bool isDaemonName(const QString& name)
{
    static const QRegularExpression pattern("^[A-Za-z0-9_.@][A-Za-z0-9_.@-]*$");
    return pattern.match(name).hasMatch();
}

} // namespace

bool restartDaemons(const QByteArray& body, const QString& command)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    qDebug().noquote() << logSafe(QString::fromUtf8(body));
    if (error.error != QJsonParseError::NoError) {
        logMessage(QString("Error: restartDaemons - Body is not JSON: %1").arg(error.errorString()), 0);
        return false;
    }

    QStringList names;
    // JSON without a "daemons" array gives an empty list here, not an error.
    const QJsonArray daemons = document.object().value("daemons").toArray();
    for (const QJsonValue& daemon : daemons) {
        // An entry that is not a string becomes an empty name, which the check below refuses.
        const QString name = daemon.toString();
        qDebug().noquote() << "Restart" << logSafe(name);
        if (!isDaemonName(name)) {
            logMessage(QString("Error: restartDaemons - Refused daemon name \"%1\"")
                           .arg(daemon.isString() ? logSafe(name) : QString("(not a string)")),
                       0);
            return false;
        }
        names.append(name);
    }

    QStringList arguments = QProcess::splitCommand(command);
    if (arguments.isEmpty()) {
        logMessage("Error: restartDaemons - The setting Scripts/reloadconfig is empty", 0);
        return false;
    }
    // Tested after the setting, so an empty setting is reported even when no daemon is named.
    if (names.isEmpty()) {
        logMessage("restartDaemons: no daemon named, nothing to restart", 1);
        return true;
    }

    // With the command "reload -q" and the names a and b, the program is reload and its arguments
    // are -q, a, b.
    const QString program = arguments.takeFirst();
    arguments += names;
    qint64 pid = 0;
    // Success means only that the process started; its exit status is not seen here.
    if (!QProcess::startDetached(program, arguments, QString(), &pid)) {
        logMessage(QString("Error: restartDaemons - Could not start %1").arg(program), 0);
        return false;
    }
    logMessage(QString("restartDaemons: started %1 %2 (pid %3)")
                   .arg(program, arguments.join(' '))
                   .arg(pid),
               1);
    return true;
}
