#include "programstore.h"

#include "log.h"
#include "logtext.h"
#include "programname.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTemporaryFile>

#include <cmath>
#include <cstdio>
#include <utility>

using zor::kestro::daemons::logMessage;
using zor::kestro::daemons::logSafe;

namespace {

QByteArray uploadReply(const QString& message, bool success)
{
    QJsonObject o;
    o.insert(QStringLiteral("message"), message);
    o.insert(QStringLiteral("success"), success);
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

QString sizeText(qint64 size)
{
    if (size < 1024) {
        return QStringLiteral("%1 bytes").arg(size);
    }
    return QStringLiteral("%1kB").arg(size / 1024);
}

// True when nothing but a regular file of that name (or nothing at all) is
// at path: a symbolic link, which a write or read would follow out of the
// folder, counts as something else.
bool isRegularOrAbsent(const QString& path)
{
    const QFileInfo info(path);
    return !info.isSymLink() && (!info.exists() || info.isFile());
}

// Replaces what to names (never what it points to) with from.
bool renameOver(const QString& from, const QString& to)
{
#ifdef Q_OS_UNIX
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#else
    QFile::remove(to);
    return QFile::rename(from, to);
#endif
}

const QFileDevice::Permissions newProgramPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

} // namespace

ProgramStore::ProgramStore(const QString& folder, RunningCheck isRunning)
    : folder(folder)
    , isRunning(std::move(isRunning))
{
}

QByteArray ProgramStore::programList() const
{
    const QDir programs(folder);
    const QFileInfoList files =
        programs.entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    QJsonArray list;
    int id = 0;
    for (const QFileInfo& file : files) {
        QJsonObject entry;
        entry.insert(QStringLiteral("id"), ++id);
        entry.insert(QStringLiteral("name"), file.baseName());
        entry.insert(QStringLiteral("old"), file.baseName());
        entry.insert(QStringLiteral("suffix"), file.completeSuffix());
        const bool running = isRunning && isRunning(file.absoluteFilePath());
        entry.insert(QStringLiteral("action"),
                     running ? QStringLiteral("running") : QStringLiteral("stopped"));
        list.append(entry);
    }
    return QJsonDocument(list).toJson(QJsonDocument::Indented);
}

bool ProgramStore::upload(const QByteArray& body, QByteArray& reply) const
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        const QString message =
            QStringLiteral("Error: /data/uploadProgram/ - Invalid JSON: %1").arg(error.errorString());
        logMessage(message, 0);
        reply = uploadReply(message, false);
        return true;
    }
    const QJsonObject o = document.object();
    const QString name = o.value(QStringLiteral("name")).toString();
    // A size beyond the range of qint64 cannot be converted (and no decoded
    // length can match it): such a size reads as -1.
    const double sizeValue = o.value(QStringLiteral("size")).toDouble();
    const qint64 size = std::fabs(sizeValue) < 9.0e18 ? static_cast<qint64>(sizeValue) : -1;
    QString data = o.value(QStringLiteral("data")).toString();

    const QString path = folder + QLatin1Char('/') + name;
    // The reply shows the path as it is; the log line escapes the name.
    const QString writeErrorText = QStringLiteral("Error writing file %1 with size %2");
    const QString writeError = writeErrorText.arg(path).arg(size);
    const QString writeErrorLogged = writeErrorText.arg(logSafe(path)).arg(size);

    const int comma = data.indexOf(QLatin1Char(','));
    if (comma >= 0) {
        data.remove(0, comma);
    }
    // Characters outside the Base64 alphabet (the comma, padding, line
    // breaks) are skipped by the decoder.
    const QByteArray bytes = QByteArray::fromBase64(data.toLatin1());
    if (bytes.size() != size) {
        const QString message =
            QStringLiteral("decoded file size %1 != expected file size %2").arg(bytes.size()).arg(size);
        logMessage(message, 0);
        reply = uploadReply(message, false);
        return true;
    }
    // Only a regular file is replaced: a symbolic link of that name is not
    // written through, nor is anything else of that name touched.
    if (!isSafeProgramName(name) || !isRegularOrAbsent(path)) {
        logMessage(writeErrorLogged, 0);
        reply = uploadReply(writeError, false);
        return true;
    }

    // The bytes go to a new file beside the target, which is renamed over the
    // target's name only once every byte is written: a failed upload leaves
    // an earlier program of that name as it was, and a link that took the
    // name meanwhile is replaced, never followed. A program keeps its mode.
    QTemporaryFile file(folder + QStringLiteral("/.upload.XXXXXX"));
    const QFileDevice::Permissions permissions =
        QFileInfo::exists(path) ? QFile::permissions(path) : newProgramPermissions;
    if (!file.open() || !file.setPermissions(permissions) || file.write(bytes) != bytes.size() || !file.flush()
        || !renameOver(file.fileName(), path)) {
        logMessage(QStringLiteral("Error: ProgramStore::upload - %1").arg(logSafe(file.errorString())), 0);
        logMessage(writeErrorLogged, 0);
        reply = uploadReply(writeError, false);
        return true;
    }
    file.setAutoRemove(false);
    const QString wroteText = QStringLiteral("Wrote %1 to file %2");
    const QString message = wroteText.arg(sizeText(size), path);
    logMessage(wroteText.arg(sizeText(size), logSafe(path)), 1);
    reply = uploadReply(message, true);
    return true;
}

bool ProgramStore::rename(const QByteArray& body) const
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        return false;
    }
    const QJsonArray entries = document.array();
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        const QString newName = entry.value(QStringLiteral("name")).toString().trimmed();
        const QString oldName = entry.value(QStringLiteral("old")).toString();
        const QString suffix = entry.value(QStringLiteral("suffix")).toString();
        if (newName.isEmpty() || newName == oldName || !isSafeProgramName(newName, suffix) ||
            !isSafeProgramName(oldName, suffix)) {
            continue;
        }
        // Programs are regular files; anything else keeps its name.
        const QFileInfo old(programPath(folder, oldName, suffix));
        if (old.isSymLink() || !old.isFile()) {
            continue;
        }
        // Fails, and is ignored, when the new name exists already.
        QFile::rename(programPath(folder, oldName, suffix), programPath(folder, newName, suffix));
    }
    return true;
}

bool ProgramStore::remove(const QByteArray& body) const
{
    const NamedProgram program = programNamedIn(body);
    return program.error.isEmpty() && QFile::remove(programPath(folder, program.baseName, program.suffix));
}
