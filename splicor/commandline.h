#pragma once

#include <QStringList>

// The command line of splicor: "splicor [-v|-vv|-vvv] oldconf newconf".
struct CommandLine
{
    int verbosity = 0;   // 0 to 3; the last verbosity option wins
    QStringList files;   // every argument that is not a verbosity option

    // Splits the arguments (without the program name). An argument that is
    // exactly "-v", "-vv" or "-vvv" may stand anywhere; anything else, also
    // an unknown option, is a file argument.
    static CommandLine parse(const QStringList& arguments);
};
