#include "hostcheck.h"

#include "log.h"
#include "logtext.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSysInfo>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

namespace {

// Names logged at most; further ones are refused without a log line, so a
// client cannot grow the set without bound.
constexpr int maxLoggedNames = 64;
constexpr int maxLoggedLength = 255;

const QString localhost = QStringLiteral("localhost");

// What may follow the host: nothing, or a colon and a decimal port.
bool isPortPart(const QString& rest)
{
    static const QRegularExpression port(QStringLiteral("\\A(:[0-9]{0,5})?\\z"));
    return port.match(rest).hasMatch();
}

} // namespace

HostCheck::HostCheck(const QStringList& ownNames, const QStringList& allowedNames)
{
    for (const QStringList& list : {ownNames, allowedNames}) {
        for (const QString& name : list) {
            const QString host = hostOf(name);
            if (!host.isEmpty()) {
                names.insert(host);
            }
        }
    }
}

QStringList HostCheck::machineNames()
{
    const QString name = hostOf(QSysInfo::machineHostName());
    if (name.isEmpty() || isIpLiteral(name)) {
        return {};
    }
    return {name, name + QStringLiteral(".local")};
}

QString HostCheck::hostOf(const QString& hostHeader)
{
    const QString value = hostHeader.trimmed();
    QString host;
    QString rest;
    if (value.startsWith(QLatin1Char('['))) {
        const int end = value.indexOf(QLatin1Char(']'));
        if (end < 0) {
            return QString();
        }
        host = value.left(end + 1);
        rest = value.mid(end + 1);
        const QHostAddress address(host.mid(1, host.size() - 2));
        if (address.protocol() != QAbstractSocket::IPv6Protocol) {
            return QString();
        }
    } else {
        const int colon = value.indexOf(QLatin1Char(':'));
        host = colon < 0 ? value : value.left(colon);
        rest = colon < 0 ? QString() : value.mid(colon);
        static const QRegularExpression name(QStringLiteral("\\A[A-Za-z0-9._-]+\\z"));
        if (!name.match(host).hasMatch()) {
            return QString();
        }
    }
    if (!isPortPart(rest)) {
        return QString();
    }
    host = host.toLower();
    if (host.endsWith(QLatin1Char('.'))) {
        host.chop(1);
    }
    return host;
}

bool HostCheck::isIpLiteral(const QString& host)
{
    if (host.startsWith(QLatin1Char('['))) {
        return true; // hostOf() has checked the address
    }
    // Four decimal parts only: no DNS name looks like that, while shorter or
    // hexadecimal forms are left to the names.
    static const QRegularExpression quad(
        QStringLiteral("\\A([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\z"));
    const QRegularExpressionMatch match = quad.match(host);
    if (!match.hasMatch()) {
        return false;
    }
    for (int part = 1; part <= 4; ++part) {
        if (match.captured(part).toInt() > 255) {
            return false;
        }
    }
    return true;
}

bool HostCheck::allows(const HttpRequest& request) const
{
    const QString header = request.header(QStringLiteral("Host"));
    if (header.trimmed().isEmpty()) {
        // Only an HTTP/1.0 request may leave the host out; the request line
        // is looked at for these rare requests only.
        const QString text = request.text();
        const QString requestLine = text.left(text.indexOf(QLatin1String("\r\n")));
        if (requestLine.endsWith(QLatin1String(" HTTP/1.0"))) {
            return true;
        }
        logRefusal(QStringLiteral("(no Host header)"));
        return false;
    }
    const QString host = hostOf(header);
    if (!host.isEmpty() && (host == localhost || isIpLiteral(host) || names.contains(host))) {
        return true;
    }
    // Once per name, whatever the port; a name is kept to a sensible length.
    logRefusal((host.isEmpty() ? header.trimmed() : host).left(maxLoggedLength));
    return false;
}

void HostCheck::logRefusal(const QString& host) const
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        if (logged.contains(host) || logged.size() >= maxLoggedNames) {
            return;
        }
        logged.insert(host);
    }
    logMessage(QString("Error: HostCheck::allows - Refused a request for the host %1").arg(logSafe(host)), 0);
}
