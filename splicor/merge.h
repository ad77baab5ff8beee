#pragma once

#include <QMap>
#include <QString>

// Rewrites the configuration file newconf so that every key it shares with
// oldValues (full key -> value) takes the old value; everything else of
// newconf stays as it is. A key that occurs on more than one line of newconf
// is left on all its lines (when oldValues gives it another value, one line
// on standard error names the key that was not carried), and a line that already holds the old value keeps
// its exact text, so a file merged with itself comes out as it was (but for
// its line ends, which become single line feeds). The merged text is written to a temporary file
// beside newconf, read back and checked against the values it must carry,
// and only then renamed over newconf, whose owner and permission bits it
// takes; the folder is flushed after the rename. So
// newconf is at every moment either the old or the complete new file, and
// the temporary file never outlives the call. With verbosity 2 or more the
// values read back and the expected values are listed on standard output.
// Returns false when newconf cannot be read, the temporary file cannot be
// written, the check fails or newconf cannot be replaced; newconf is then
// unchanged.
bool mergeInto(const QMap<QString, QString>& oldValues, int verbosity, const QString& newconf);
