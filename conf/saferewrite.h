#pragma once

#include "configfile.h"

#include <QString>
#include <QStringList>

#include "lockfile.h"

#include <QByteArray>

#include <functional>
#include <memory>

// Rewrites one configuration file in place without ever leaving it half
// written or missing, and without losing what another program wrote to it
// meanwhile:
//
//  0. the lock file beside the file (path + ".lock", see LockFile) is
//     taken, so that every writer that uses this class (varnod, splicor)
//     waits for the others; it is held until apply() ends (or the object
//     goes);
//  1. the file as it is now is read into original() and current() (load());
//  2. the changed text goes to a scratch copy in the file's own folder, which
//     gets the file's owner (where allowed) and permission bits, and is
//     flushed to the disk;
//  3. the copy is read back and the caller's check decides whether it may be
//     installed;
//  4. optionally the current version is kept under a backup path;
//  5. if the file no longer holds the bytes read in step 1 (a program that
//     does not take the lock appended to it, say), nothing is installed;
//     otherwise the copy is renamed over the file and the folder is
//     flushed, so that the file names either the complete old or the
//     complete new text;
//  6. with a backup, the installed file is read once more and must carry the
//     values of the checked copy; if it does not, the backup is put back.
//
// The scratch copy never outlives apply(). Progress and failures go to the
// log sink, if one is given; apply() also says in words for the user which
// step failed.
class SafeRewrite
{
public:
    struct Options
    {
        // Scratch copy: prefix + six random characters + suffix, beside the file.
        QString scratchPrefix;
        QString scratchSuffix;
        // Remove files of that name pattern left behind by a killed writer.
        bool removeLeftScratch = false;
        // Keep the current version here before installing (empty: no backup).
        QString backupPath;
        // When no line is replaced the file is left as it is: nothing is
        // checked, backed up or installed.
        bool leaveUnchanged = false;
        // How long load() waits for another writer's lock before it gives up.
        // (A lock dies with its holder: no process that died can hold it.)
        int lockWaitMs = 10000;
    };

    enum class Status {
        unchanged,  // no line replaced and leaveUnchanged: the file was not touched
        installed,  // the checked copy replaced the file
        failed,     // the file holds its previous text (see error)
    };

    struct Outcome
    {
        Status status = Status::failed;
        QString error;        // for the user: which step failed and why
        QString scratchPath;  // the scratch copy's name (removed by now)
        RewriteResult rewrite;
        ConfigFile copy;      // the copy as read back (after step 3)
    };

    // text and level (0: error, 1 to 3: progress), as the log facility takes them.
    using LogSink = std::function<void(const QString& text, int level)>;

    // Decides whether the copy read back (from copyPath) may be installed:
    // empty to accept, else the reason for the user. It logs its own messages.
    using Check =
        std::function<QString(const QString& copyPath, const ConfigFile& copy, const RewriteResult& rewrite)>;

    SafeRewrite(QString path, Options options, LogSink log = {});
    ~SafeRewrite();
    SafeRewrite(const SafeRewrite&) = delete;
    SafeRewrite& operator=(const SafeRewrite&) = delete;

    // The lock file of the file at path.
    static QString lockPath(const QString& path);

    // Takes the lock, removes left-behind scratch copies (when asked to) and
    // reads the file into original() and current(). False, with error(),
    // when the lock cannot be had or the file cannot be read.
    bool load();

    const ConfigFile& current() const { return current_; }
    // The file's bytes as load() read them.
    const QByteArray& original() const { return original_; }
    const QString& error() const { return loadError_; }

    // Runs steps 2 to 6 with decide choosing the replacements and releases
    // the lock. Calls load() first if it has not run.
    Outcome apply(const RewriteDecision& decide, const Check& check);

private:
    void log(const QString& text, int level) const;
    Outcome fail(Outcome outcome, const QString& error) const;
    bool makeBackup() const;
    bool installedMatches(const ConfigFile& copy) const;
    QString restoreBackup() const;
    bool takeLock();
    bool changedSinceLoad() const;

    QString path_;
    QString dirPath_;
    Options options_;
    LogSink log_;
    LockFile lock_;
    QByteArray original_;
    ConfigFile current_;
    QString loadError_;
    bool loaded_ = false;
};
