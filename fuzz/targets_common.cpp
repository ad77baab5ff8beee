/*
 * Words failures, judges request bodies and records files for the fuzz targets, keeping no state
 * between calls. A target calls filesOutside() before and after its requests and compares the two
 * maps. Added, removed and altered files then show up as a difference.
 */
#include "targets.h"

#include "repeatedkeys.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

namespace fuzz {
namespace detail {

QString failure(const char* target, const QString& what)
{
    return QString::fromLatin1(target) + QLatin1String(": ") + what;
}

bool isJson(const QByteArray& text)
{
    QJsonParseError error;
    QJsonDocument::fromJson(text, &error);
    return error.error == QJsonParseError::NoError;
}

bool refusedByDispatcher(const QByteArray& body)
{
    return hasRepeatedContainerKey(body);
}

QMap<QString, QByteArray> filesOutside(const QString& root, const QString& excluded)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The slash limits the match to the folder itself: excluding "/r/conf" still records
        // "/r/conf2/a".
        if (path.startsWith(excluded + QLatin1Char('/'))) {
            continue;
        }
        QFile file(path);
        QByteArray content;
        // A file that cannot be opened is recorded with the hash of empty content, so its presence
        // still counts.
        if (file.open(QIODevice::ReadOnly)) {
            content = file.readAll();
        }
        files.insert(path, QCryptographicHash::hash(content, QCryptographicHash::Sha1));
    }
    return files;
}

} // namespace detail
} // namespace fuzz
