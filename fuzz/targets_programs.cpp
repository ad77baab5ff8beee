// The interpreter's output and the bodies of the program writes.

#include "programstore.h"
#include "settings.h"
#include "scriptrunner.h"
#include "targets.h"
#include "tesseloutput.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace fuzz {

// Input: a byte for the line limit (signed), a byte seeding where the output
// is cut into chunks, then the output of the interpreter.
QString tesselOutput(Environment&, const QByteArray& input)
{
    const char* target = "tessel_output";
    // The byte is read as signed, so the limit runs from -128 to 127 and 0xFF gives -1; an empty
    // input takes 20.
    const int maxLines = input.size() > 0 ? int(qint8(input.at(0))) : 20;
    uint state = input.size() > 1 ? quint8(input.at(1)) : 0;
    const QString text = QString::fromUtf8(input.mid(2));

    QMap<QString, QString> globalVars;
    QStringList output;
    int offset = 0;
    while (offset < text.size()) {
        // The unsigned arithmetic wraps, so a seed yields the same cuts on each run. Sizes lie
        // between 1 and 40, which keeps the loop moving: seed 0 gives state 12345 and a chunk of
        // 1, then a chunk of 37.
        state = state * 1103515245u + 12345u;
        const int size = 1 + int((state >> 16) % 40);
        // globalVars and output are carried from chunk to chunk, and a cut may fall inside a line
        // or a variable report.
        parseTesselOutput(text.mid(offset, size), globalVars, output, maxLines);
        offset += size;
    }

    // A negative limit counts as zero, so no line may be kept then.
    if (output.size() > qMax(0, maxLines)) {
        return detail::failure(target, "output holds more lines than its limit");
    }
    for (const QString& line : output) {
        if (line.isEmpty() || line.contains(QLatin1Char('\n'))) {
            return detail::failure(target, "output holds an empty line or a line break");
        }
        if (line.startsWith(QLatin1String("##")) && line.endsWith(QLatin1String("##"))) {
            return detail::failure(target, "a variable report reached the output");
        }
    }
    for (auto it = globalVars.cbegin(); it != globalVars.cend(); ++it) {
        if (it.key().contains(QLatin1Char('\n')) || it.value().contains(QLatin1Char('\n'))) {
            return detail::failure(target, "a variable holds a line break");
        }
    }
    return QString();
}

// Input: the body of an upload, rename, remove or start-stop write; all four
// are given the same body.
QString jsonPrograms(Environment& environment, const QByteArray& input)
{
    const char* target = "json_programs";
    if (detail::refusedByDispatcher(input)) {
        return QString();
    }

    // A fresh folder with two programs, and files beside it that no request
    // may reach.
    QDir programs(environment.programDir);
    for (const QString& name : programs.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        programs.remove(name);
    }
    if (!environment.writeFile("programs/drive.prog", "print 1\n")
        || !environment.writeFile("programs/arm.test.prog", "print 2\n")
        || !environment.writeFile("beside.prog", "keep\n")
        || !environment.writeFile("other/beside.prog", "keep\n")) {
        return detail::failure(target, "cannot prepare the program folder");
    }
    // Taken after the files beside the folder are written, so that they belong to the state that
    // has to survive.
    const QMap<QString, QByteArray> before = detail::filesOutside(environment.root, environment.programDir);

    ProgramStore store(VarnodOptions::fromSettings(settings.values).tessel.programPath,
                       [&environment](const QString& path) { return environment.runner->isRunning(path); });
    const bool valid = detail::isJson(input);

    QByteArray reply;
    // upload() has to return true even for invalid JSON; the outcome is told by success in the
    // reply.
    if (!store.upload(input, reply)) {
        return detail::failure(target, "upload answered false");
    }
    const QJsonObject answer = QJsonDocument::fromJson(reply).object();
    if (!answer.value("message").isString() || !answer.value("success").isBool()) {
        return detail::failure(target, "the upload reply is no message object");
    }
    // This has to run before rename() and remove(), which get the same body and could take the
    // uploaded file away.
    if (answer.value("success").toBool()) {
        const QJsonObject body = QJsonDocument::fromJson(input).object();
        QFile written(environment.programDir + QLatin1Char('/') + body.value("name").toString());
        if (!written.open(QIODevice::ReadOnly)
            || written.size() != qint64(body.value("size").toDouble())) {
            return detail::failure(target, "a successful upload left no file of its size");
        }
    }
    if (store.rename(input) != valid) {
        return detail::failure(target, "rename does not answer by the validity of the JSON");
    }
    // Unlike rename(), remove() may return false for valid JSON; only success with invalid JSON is
    // ruled out.
    if (store.remove(input) && !valid) {
        return detail::failure(target, "remove succeeded with invalid JSON");
    }
    // The start is posted as an event, so it has to be discarded before an event loop can deliver
    // it.
    environment.runner->startStopProgram(input);
    // Nothing is started: the posted start is dropped.
    QCoreApplication::removePostedEvents(environment.runner);

    if (QJsonDocument::fromJson(store.programList()).isNull()) {
        return detail::failure(target, "the program list is no JSON");
    }
    if (detail::filesOutside(environment.root, environment.programDir) != before) {
        return detail::failure(target, "a program write changed a file outside the program folder");
    }
    // The snapshot leaves the program folder out and lists files only, so a new directory needs a
    // check of its own.
    const QStringList subdirs = programs.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    if (!subdirs.isEmpty()) {
        return detail::failure(target, "a directory appeared in the program folder");
    }
    return QString();
}

} // namespace fuzz
