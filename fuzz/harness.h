#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class AccessManager;
class ProgramStore;
class ScriptRunner;

namespace fuzz {

// The files and objects the fuzz targets work on, all inside one temporary
// directory. Creating it fills the process-wide varnod settings so that every
// path setting points into that directory and no script is configured: no
// target starts a process or touches a file outside the directory. Needs a
// QCoreApplication (the program runner is a QObject that receives events).
class Environment
{
public:
    Environment();
    ~Environment();

    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    bool isValid() const { return valid; }
    QString path(const QString& name) const;

    // Writes bytes to a file below the directory, replacing it; false on failure.
    bool writeFile(const QString& name, const QByteArray& bytes) const;

    QString root;           // the temporary directory
    QString configDir;      // General/configpath
    QString programDir;     // Tessel/programpath

    ScriptRunner* runner = nullptr;

private:
    QTemporaryDir dir;
    bool valid = false;
};

// One fuzz target: runs an input through a parser and checks what must hold
// for every input. The result is empty when every check held, else it says
// which one failed. Crashes and sanitizer reports are the other findings.
struct Target
{
    const char* name;
    QString (*run)(Environment& environment, const QByteArray& input);
};

// Every target, in a fixed order.
const std::vector<Target>& targets();

// The target of that name, or null.
const Target* findTarget(const QString& name);

// Collects the lines of the Qt debug output while it exists (the previous
// message handler is restored afterwards); the network readers write
// diagnostics there, which must never carry a secret.
class DebugCapture
{
public:
    DebugCapture();
    ~DebugCapture();

    QString text() const;
};

// Lets the Qt debug output through to the console (default) or drops it.
void setDebugOutputQuiet(bool quiet);

// Lines of a text as the configuration file format splits them: at LF or
// CR LF, the terminator dropped; a last line without terminator counts.
QStringList splitLines(const QString& text);

} // namespace fuzz
