#pragma once

#include "configfile.h"

#include <QString>
#include <QStringList>

#include <functional>

// Rewrites one configuration file in place without ever leaving it half
// written or missing:
//
//  1. the file as it is now is read into current() (load());
//  2. the changed text goes to a scratch copy in the file's own folder, which
//     gets the file's owner (where allowed) and permission bits, and is
//     flushed to the disk;
//  3. the copy is read back and the caller's check decides whether it may be
//     installed;
//  4. optionally the current version is kept under a backup path;
//  5. the copy is renamed over the file and the folder is flushed, so that
//     the file names either the complete old or the complete new text;
//  6. with a backup, the installed file is read once more and must carry the
//     values of the checked copy; if it does not, the backup is put back.
//
// The scratch copy never outlives apply(). Progress and failures go to the
// log sink, if one is given; apply() also says in words for the user which
// step failed. Writers of one file must be serialised by their caller.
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

    // Removes left-behind scratch copies (when asked to) and reads the file
    // into current(). False, with error(), when the file cannot be read.
    bool load();

    const ConfigFile& current() const { return current_; }
    const QString& error() const { return loadError_; }

    // Runs steps 2 to 6 with decide choosing the replacements. Calls load()
    // first if it has not run.
    Outcome apply(const RewriteDecision& decide, const Check& check);

private:
    void log(const QString& text, int level) const;
    Outcome fail(Outcome outcome, const QString& error) const;
    bool makeBackup() const;
    bool installedMatches(const ConfigFile& copy) const;
    QString restoreBackup() const;

    QString path_;
    QString dirPath_;
    Options options_;
    LogSink log_;
    ConfigFile current_;
    QString loadError_;
    bool loaded_ = false;
};
