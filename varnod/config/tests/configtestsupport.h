#pragma once
// Small helpers for the configuration tests: files in a temporary directory
// and a log facility whose file the test can read.

#include "conftestfiles.h"
#include "log.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace configtest {

using conftest::entries;
using conftest::readFile;
using conftest::writeFile;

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
