/*
 * Sorts the arguments into a verbosity and a file list without rejecting any; main checks the file
 * count.
 */
#include "commandline.h"

CommandLine CommandLine::parse(const QStringList& arguments)
{
    CommandLine commandLine;
    // "-vv a -v b" gives verbosity 1 and files a, b.
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("-v")) {
            commandLine.verbosity = 1;
        } else if (argument == QLatin1String("-vv")) {
            commandLine.verbosity = 2;
        } else if (argument == QLatin1String("-vvv")) {
            commandLine.verbosity = 3;
        } else {
            commandLine.files.append(argument);
        }
    }
    return commandLine;
}
