#pragma once

#include <QByteArray>
#include <QString>

// Names of programs that come from a request (file name, base name, suffix)
// must keep every path built from them inside the program folder.

// True when name may be used as a file name inside the program folder: it is
// not empty, holds no slash, backslash or zero character and is not "." or
// "..". The download route applies it to the file name it is asked for.
bool isSafeProgramName(const QString& name);

// True when the file name of baseName and suffix (see programPath) passes
// isSafeProgramName and the base name is not "." or "..".
bool isSafeProgramName(const QString& baseName, const QString& suffix);

// folder + "/" + baseName + "." + suffix, or folder + "/" + baseName for an
// empty suffix (a file without a dot), without normalisation: the runner
// recognises a running program by exactly this text.
QString programPath(const QString& folder, const QString& baseName, const QString& suffix);

// The program a request body names: {"name": BASE NAME, "suffix": SUFFIX}.
struct NamedProgram
{
    QString baseName;
    QString suffix;
    // Empty when the body names a program whose path stays in the folder;
    // else why not, fit for the log ("Invalid JSON: ...", "Refused program
    // name ...").
    QString error;
};
NamedProgram programNamedIn(const QByteArray& body);
