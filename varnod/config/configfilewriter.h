#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// Applies new values (full key -> value text) to one configuration file.
//
// The file is copied line by line into a scratch file in its own directory,
// replacing only the values that differ; keys are never added. A new value
// that holds a control character other than the tab (CR, LF, NUL, ...) is
// refused before anything is written: the file is left alone. The copy is
// flushed to disk, must carry exactly the keys of the file and may differ
// from it only in the lines whose values were replaced, each of which must
// read back as its key with the new value. The current
// version is kept as path + ".bak", then the copy is renamed over the path,
// so the path always holds either the complete old or the complete new
// content. The installed file is read back and its keys checked once more;
// on a mismatch the backup is put back. Writers of one file are kept apart
// by the lock file path + ".lock", which splicor takes too; a file that
// another program changed while it was rewritten is left with that
// program's change, and the call fails. No scratch file survives a call.
//
// A full key that occurs on more than one line of the file is never changed:
// keptKeys gets each such key whose new value is the value of none of its
// lines, logged at level 1; the other values are written.
//
// With WrittenKeys::offeredOnly, values whose key the file does not offer for
// editing (no web annotation) refuse the whole write: notOffered names them
// and the file is left alone. The file is read once for all of this.
struct ConfigFileWrite
{
    // True when the file was rewritten or nothing had to change.
    bool ok = false;
    // On a rewrite, those of the file's restart blocks; otherwise empty.
    QString restartCommands;
    QString name;
    // On failure, which step failed and why, in words for the user.
    QString error;
    QStringList notOffered;
    QStringList keptKeys;
};

enum class WrittenKeys { any, offeredOnly };

ConfigFileWrite writeConfigFile(const QString& path, const QMap<QString, QString>& newValues,
                                WrittenKeys keys = WrittenKeys::any);
