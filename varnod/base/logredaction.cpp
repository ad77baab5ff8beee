#include "logredaction.h"

#include "logtext.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

using zor::kestro::daemons::logSafe;

namespace {

QByteArray processKey()
{
    QByteArray key(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), key.size() / 4);
    return key;
}

const QByteArray& hashKey()
{
    static const QByteArray key = processKey();
    return key;
}

// A parameter named sid (also percent-encoded) and its value, up to the next
// separator of parameters, fragment, or white space.
const QRegularExpression& sidParameter()
{
    static const QRegularExpression pattern(QStringLiteral("([?&;])((?:s|%73|%53)(?:i|%69|%49)(?:d|%64|%44))=([^&;#\\s]*)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// A header line of credentials, wherever a line starts (after CR or LF
// alone too), with its folded continuation lines.
const QRegularExpression& credentialHeader()
{
    static const QRegularExpression pattern(
        QStringLiteral("(^|[\r\n])((?:proxy-)?authorization|cookie)([ \t]*):[^\r\n]*(?:\r?\n[ \t][^\r\n]*)*"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

QString withoutSids(const QString& line)
{
    QString result;
    int from = 0;
    QRegularExpressionMatchIterator it = sidParameter().globalMatch(line);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString name = QUrl::fromPercentEncoding(match.captured(2).toUtf8());
        if (name != QLatin1String("sid")) {
            continue;  // "SID" and the like are other parameters
        }
        result += line.mid(from, match.capturedStart(3) - from);
        // As the query map holds it: not percent-decoded.
        result += sidHash(match.captured(3));
        from = match.capturedEnd(3);
    }
    result += line.mid(from);
    return result;
}

} // namespace

QString sidHash(const QString& sid)
{
    if (sid.isEmpty()) {
        return QString();
    }
    const QByteArray mac =
        QMessageAuthenticationCode::hash(sid.toUtf8(), hashKey(), QCryptographicHash::Sha256);
    return QLatin1Char('#') + QString::fromLatin1(mac.left(4).toHex());
}

QStringList redactedRequestLines(const QString& requestText)
{
    QString text = requestText;
    text.replace(credentialHeader(), QStringLiteral("\\1\\2\\3: ***"));
    QStringList lines = withoutSids(text).split(QStringLiteral("\r\n"));
    for (QString& line : lines) {
        line = logSafe(line);
    }
    return lines;
}
