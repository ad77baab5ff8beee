#pragma once
// Small helpers for the configuration tests: files in a temporary directory
// and a log facility whose file the test can read.

#include "log.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace configtest {

inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(bytes);
    }
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return file.readAll();
}

// Every entry of a directory, hidden ones included.
inline QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

// A log facility writing into a temporary file the messages up to the given
// level (by default all of them).
class LogCapture
{
public:
    explicit LogCapture(int verbosity = 3)
        : path(dir.filePath("test_log.txt"))
        , log(new zor::kestro::daemons::Log(path, verbosity, true))
    {
    }
    QString text() const { return QString::fromLatin1(readFile(path)); }

private:
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<zor::kestro::daemons::Log> log;
};

} // namespace configtest
