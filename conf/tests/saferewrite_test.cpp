/*
 * Exercises SafeRewrite on real files in a temporary folder that each test gets anew. A replacer
 * proposes new values, a scratch copy is written and handed to a check, and only then does the
 * copy take the file's name, with the old version kept as a backup when asked. The tests judge a
 * run by its outcome, the bytes on disk, the folder's list of names and the log, so a stray
 * scratch or lock file fails them too. Later tests bring in other writers: one that ignores the
 * lock, a thread that takes it, and a process that dies holding it.
 */
#include "saferewrite.h"

#include "conftestfiles.h"
#include "lockfile.h"
#include "qt_print.h"
#include "waituntil.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using conftest::readFile;
using conftest::writeFile;

// The CRLF line ends make a rewrite visible even when no value changes, because the written copy
// has plain LF. The indented line without an equals sign must come through with its spaces.
const QByteArray original = "# drive\r\n[motor]\r\nspeed=slow\r\n  limit 3  \r\n";

// Answers for one key of the file: a new value, or nullopt to keep the old one. A speed that is
// already right also gives nullopt, so asking for "slow" on the original file replaces nothing.
std::optional<QString> setSpeed(const QString& fullKey, const QString& value, const QString& speed)
{
    if (fullKey == "motor/speed" && value != speed) {
        return speed;
    }
    return std::nullopt;
}

class SafeRewriteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("drive.conf");
        writeFile(path, original);
    }

    QStringList entries() const { return conftest::entries(dir.path()); }

    // The options of a writer that keeps a backup and hidden scratch copies.
    SafeRewrite::Options withBackup() const
    {
        SafeRewrite::Options options;
        options.scratchPrefix = ".drive.conf.";
        options.scratchSuffix = ".scratch";
        options.removeLeftScratch = true;
        options.backupPath = path + ".bak";
        // With this set, a run that replaces nothing ends as unchanged: no rename, no backup and
        // no log line.
        options.leaveUnchanged = true;
        return options;
    }

    // Makes one complete rewrite of path with a fresh SafeRewrite; an empty check lets the copy
    // through. Messages pile up in log as level, space, text, so a test that compares the log
    // clears it between runs.
    SafeRewrite::Outcome run(const SafeRewrite::Options& options, const QString& speed,
                             const SafeRewrite::Check& check = {})
    {
        SafeRewrite rewrite(path, options, [this](const QString& text, int level) {
            log.append(QString::number(level) + " " + text);
        });
        return rewrite.apply(
            [&](const QString& fullKey, const QString& value) { return setSpeed(fullKey, value, speed); }, check);
    }

    QTemporaryDir dir;
    QString path;
    QStringList log;
};

TEST_F(SafeRewriteTest, InstallsTheCheckedCopyAndKeepsTheBackup)
{
    struct Case
    {
        const char* title;
        bool backup;
        QStringList entries;
    };
    const Case cases[] = {
        {"with a backup", true, {"drive.conf", "drive.conf.bak"}},
        {"without a backup", false, {"drive.conf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Both cases use the same folder, so the file, the backup and the log go back to their
        // starting state first. Without that the second case would find "fast" already set and end
        // as unchanged.
        writeFile(path, original);
        QFile::remove(path + ".bak");
        log.clear();
        SafeRewrite::Options options = withBackup();
        if (!c.backup) {
            options.backupPath.clear();
        }
        QString checkedPath;
        const SafeRewrite::Outcome outcome =
            run(options, "fast", [&](const QString& copyPath, const ConfigFile& copy, const RewriteResult& result) {
                checkedPath = copyPath;
                EXPECT_EQ(readFile(path), original) << "the file is still the old one while the copy is checked";
                EXPECT_EQ(copy.values.value("motor/speed"), "fast");
                EXPECT_EQ(result.expected, copy.values);
                // An empty text accepts the copy. A non-empty one refuses it and becomes the
                // outcome's error.
                return QString();
            });

        EXPECT_EQ(outcome.status, SafeRewrite::Status::installed);
        EXPECT_TRUE(outcome.error.isEmpty());
        EXPECT_EQ(outcome.scratchPath, checkedPath);
        EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(dir.path()) + "/\\.drive\\.conf\\.\\w{6}\\.scratch$")
                        .match(outcome.scratchPath)
                        .hasMatch())
            << outcome.scratchPath.toStdString();
        EXPECT_EQ(readFile(path), "# drive\n[motor]\nspeed=fast\n  limit 3  \n");
        EXPECT_EQ(entries(), c.entries);
        // The link comes before the rename: the old version gets its second name while path still
        // leads to it, so path names a whole file at every moment.
        QStringList want;
        if (c.backup) {
            want << "1 Linked " + path + " -> " + path + ".bak";
            EXPECT_EQ(readFile(path + ".bak"), original);
        }
        want << "1 Renamed " + outcome.scratchPath + " -> " + path;
        EXPECT_EQ(log, want);
    }
}

TEST_F(SafeRewriteTest, NothingReplacedLeavesTheFileOrInstallsTheNormalisedCopy)
{
    // Equal bytes alone would not show that the file was left alone, since it could have been
    // written again with the same content; the modification time must stay too.
    const QDateTime modified = QFileInfo(path).lastModified();
    SafeRewrite::Outcome outcome = run(withBackup(), "slow");
    EXPECT_EQ(outcome.status, SafeRewrite::Status::unchanged);
    EXPECT_FALSE(outcome.rewrite.replacedAny);
    EXPECT_EQ(readFile(path), original);
    EXPECT_EQ(QFileInfo(path).lastModified(), modified);
    EXPECT_EQ(entries(), QStringList({"drive.conf"}));
    EXPECT_TRUE(log.isEmpty()) << log.join("\n").toStdString();

    SafeRewrite::Options options = withBackup();
    options.leaveUnchanged = false;
    options.backupPath.clear();
    outcome = run(options, "slow");
    EXPECT_EQ(outcome.status, SafeRewrite::Status::installed);
    EXPECT_EQ(readFile(path), "# drive\n[motor]\nspeed=slow\n  limit 3  \n");
    EXPECT_EQ(entries(), QStringList({"drive.conf"}));
}

TEST_F(SafeRewriteTest, FailedStepLeavesFileAndBackupAsTheyWere)
{
    struct Case
    {
        const char* title;
        std::function<void()> prepare;
        SafeRewrite::Check check;
        QString error;
        QStringList log;
        QStringList entries;
    };
    const QString bak = path + ".bak";
    // The folder case has to come last, because writeFile() at the start of a later case could not
    // open a folder for writing.
    const Case cases[] = {
        {"the check refuses the copy", [] {},
         [](const QString&, const ConfigFile&, const RewriteResult&) { return QString("no thanks"); }, "no thanks",
         {}, {"drive.conf", "drive.conf.bak"}},
        {"the old backup cannot be removed",
         [&] {
             // A folder with something in it takes the backup's name; neither unlink nor rmdir
             // removes it.
             QFile::remove(bak);
             QDir().mkpath(bak + "/inside");
         },
         {}, "the old backup " + bak + " cannot be removed", {"0 Error removing old backup " + bak},
         {"drive.conf", "drive.conf.bak"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        writeFile(bak, "earlier\n");
        c.prepare();
        // Taken after prepare(), so it is the state the run itself meets. For the folder it is
        // empty, and the list of names is what shows that the folder is still there.
        const QByteArray backupBefore = readFile(bak);
        log.clear();
        const SafeRewrite::Outcome outcome = run(withBackup(), "fast", c.check);
        EXPECT_EQ(outcome.status, SafeRewrite::Status::failed);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(readFile(path), original);
        EXPECT_EQ(readFile(bak), backupBefore);
        EXPECT_EQ(entries(), c.entries);
    }
}

// The copy that was checked is not what got installed (it was changed on the
// disk after it was read back): the installed file is read once more, found
// wrong, and the previous version is put back in its place.
TEST_F(SafeRewriteTest, AnInstalledFileThatDiffersFromTheCheckedCopyIsReplacedByThePreviousVersion)
{
    struct Case
    {
        const char* title;
        QByteArray changed; // the scratch copy after the check
    };
    // The last case loses only the line "limit 3", so a line without an equals sign has to count
    // as a key in the comparison.
    const Case cases[] = {
        {"another value", "# drive\n[motor]\nspeed=medium\n  limit 3  \n"},
        {"a key more", "# drive\n[motor]\nspeed=fast\n  limit 3  \nbrake=on\n"},
        {"a key less", "# drive\n[motor]\nspeed=fast\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        writeFile(path, original);
        writeFile(path + ".bak", "earlier\n");
        log.clear();
        const SafeRewrite::Outcome outcome =
            run(withBackup(), "fast", [&](const QString& copyPath, const ConfigFile& copy, const RewriteResult&) {
                EXPECT_EQ(copy.values.value("motor/speed"), "fast");
                writeFile(copyPath, c.changed);
                return QString();
            });
        EXPECT_EQ(outcome.status, SafeRewrite::Status::failed);
        EXPECT_EQ(outcome.error, "its new version had wrong keys; the previous version was put back");
        EXPECT_EQ(readFile(path), original);
        EXPECT_EQ(entries(), QStringList({"drive.conf"})) << "the backup went back to the file's name";
        // The earlier backup is already gone when the wrong keys are found. Putting the old
        // version back is a single rename over path, which uses up the new backup as well.
        EXPECT_EQ(log, QStringList({"1 Removed old backup " + path + ".bak",
                                    "1 Linked " + path + " -> " + path + ".bak",
                                    "1 Renamed " + outcome.scratchPath + " -> " + path,
                                    "0 Error " + path + " has invalid keys",
                                    "1 Renamed " + path + ".bak -> " + path}));
    }
}

TEST_F(SafeRewriteTest, EarlierBackupIsReplacedByTheVersionBeforeThisWrite)
{
    ASSERT_EQ(run(withBackup(), "fast").status, SafeRewrite::Status::installed);
    const QByteArray second = readFile(path);
    log.clear();
    ASSERT_EQ(run(withBackup(), "slow").status, SafeRewrite::Status::installed);
    EXPECT_EQ(readFile(path + ".bak"), second);
    EXPECT_TRUE(log.contains("1 Removed old backup " + path + ".bak")) << log.join("\n").toStdString();
}

TEST_F(SafeRewriteTest, MissingFileIsAFailureThatCreatesNothing)
{
    path = dir.filePath("absent.conf");
    SafeRewrite rewrite(path, withBackup());
    EXPECT_FALSE(rewrite.load());
    EXPECT_TRUE(rewrite.error().startsWith("it cannot be read (")) << rewrite.error().toStdString();
    // This replacer would change every key it is asked about, so the failure can come only from
    // the load that failed, whose error apply() repeats.
    const SafeRewrite::Outcome outcome =
        rewrite.apply([](const QString&, const QString&) { return QString("x"); }, {});
    EXPECT_EQ(outcome.status, SafeRewrite::Status::failed);
    EXPECT_EQ(outcome.error, rewrite.error());
    EXPECT_EQ(entries(), QStringList({"drive.conf"}));
}

TEST_F(SafeRewriteTest, ScratchCopiesLeftByAKilledWriterAreRemovedWhenAsked)
{
    // Only the first name fits prefix, six characters, suffix. The others have five characters,
    // another prefix, or no leading dot, so they may belong to someone else and must stay.
    const QStringList left = {".drive.conf.Ab12Cd.scratch", ".drive.conf.Ab12C.scratch", ".other.conf.Ab12Cd.scratch",
                              "drive.conf.Ab12Cd.scratch"};
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove);
        for (const QString& name : left) {
            writeFile(dir.filePath(name), "half");
        }
        SafeRewrite::Options options = withBackup();
        options.removeLeftScratch = remove;
        QFile::remove(path + ".bak");
        // The speed alternates because leaveUnchanged is on: the first round turns slow into fast,
        // the second fast into slow. The same speed twice would end as unchanged instead of
        // installed.
        ASSERT_EQ(run(options, remove ? "slow" : "fast").status, SafeRewrite::Status::installed);
        QStringList want = left;
        if (remove) {
            want.removeAll(".drive.conf.Ab12Cd.scratch");
        }
        want << "drive.conf" << "drive.conf.bak";
        want.sort();
        EXPECT_EQ(entries(), want);
        for (const QString& name : left) {
            QFile::remove(dir.filePath(name));
        }
    }
}

TEST_F(SafeRewriteTest, ModeAndOwnerAreKept)
{
    SafeRewrite::Options options = withBackup();
    options.backupPath.clear();
    bool fast = false;
    // Mode 0444 is included because a rename needs write permission on the folder, not on the
    // file, so a read-only file can be replaced as well.
    for (mode_t mode : {mode_t(0640), mode_t(0600), mode_t(0755), mode_t(0444)}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        struct stat before;
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
        // Starts false, so the four rounds write fast, slow, fast, slow, each one a real change to
        // the value left by the round before.
        fast = !fast;
        ASSERT_EQ(run(options, fast ? "fast" : "slow").status, SafeRewrite::Status::installed);
        struct stat after;
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "the copy was renamed over the file";
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
    }
}

TEST_F(SafeRewriteTest, ScratchNameOfAnotherPatternAndOddFileNames)
{
    path = dir.filePath("my drive [1].conf");
    writeFile(path, original);
    SafeRewrite::Options options;
    options.scratchPrefix = "splicor.";
    QString seen;
    const SafeRewrite::Outcome outcome =
        run(options, "fast", [&](const QString& copyPath, const ConfigFile&, const RewriteResult&) {
            seen = copyPath;
            EXPECT_EQ(entries(), QStringList({"drive.conf", "my drive [1].conf", "my drive [1].conf.lock",
                                              QFileInfo(copyPath).fileName()}));
            return QString();
        });
    EXPECT_EQ(outcome.status, SafeRewrite::Status::installed);
    EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(dir.path()) + "/splicor\\.\\w{6}$").match(seen).hasMatch())
        << seen.toStdString();
    EXPECT_TRUE(readFile(path).contains("speed=fast\n"));
    EXPECT_EQ(entries(), QStringList({"drive.conf", "my drive [1].conf"}));
}

// Appends a line to the file the way another program does (echo >> file).
void append(const QString& path, const QByteArray& line)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append));
    ASSERT_EQ(file.write(line), line.size());
}

// A program that does not take the lock appends while the copy is made and
// checked: installing the copy would drop that line, so nothing is installed.
TEST_F(SafeRewriteTest, LineAppendedMeanwhileIsKeptAndTheRewriteFails)
{
    for (bool backup : {true, false}) {
        SCOPED_TRACE(backup ? "with a backup" : "without a backup");
        writeFile(path, original);
        QFile::remove(path + ".bak");
        if (backup) {
            writeFile(path + ".bak", "earlier\n");
        }
        log.clear();
        SafeRewrite::Options options = withBackup();
        if (!backup) {
            options.backupPath.clear();
        }
        const SafeRewrite::Outcome outcome =
            run(options, "fast", [&](const QString&, const ConfigFile&, const RewriteResult&) {
                append(path, "added=1\n");
                return QString();
            });
        EXPECT_EQ(outcome.status, SafeRewrite::Status::failed);
        EXPECT_EQ(outcome.error, "another program changed it meanwhile; try again");
        EXPECT_EQ(readFile(path), original + "added=1\n");
        // A single log line means the change was noticed before the old backup was removed or a
        // link made, so the earlier backup survives.
        EXPECT_EQ(log, QStringList({"0 Error: SafeRewrite::apply - " + path
                                    + " was changed by another program while it was rewritten"}));
        if (backup) {
            EXPECT_EQ(readFile(path + ".bak"), "earlier\n");
            EXPECT_EQ(entries(), QStringList({"drive.conf", "drive.conf.bak"}));
        } else {
            EXPECT_EQ(entries(), QStringList({"drive.conf"}));
        }
    }
}

// Writers that take the lock (varnod, splicor, or a program appending under
// it) wait for each other: an appender and a writer that rewrites the file
// after each of its lines run at once, and no appended line is lost.
TEST_F(SafeRewriteTest, AppenderUnderTheLockLosesNoLine)
{
    const int lines = 300;
    std::atomic<int> appended{0};
    std::atomic<bool> appending{true};
    std::thread appender([&] {
        for (int i = 0; i < lines; ++i) {
            // The lock is taken anew for each line, so a rewrite can come between two lines.
            // Appending outside it could make a rewrite fail because the file changed meanwhile.
            LockFile lock(SafeRewrite::lockPath(path));
            if (!lock.lock(10000)) {
                ADD_FAILURE() << "the appender did not get the lock";
                break;
            }
            append(path, "line" + QByteArray::number(i) + "=x\n");
            ++appended;
        }
        // Set after the loop, also when the lock was not obtained, so that nextLine() does not
        // wait for lines that will never come.
        appending = false;
    });
    int installed = 0;
    int failed = 0;
    SafeRewrite::Options options = withBackup();
    options.backupPath.clear();
    // A writer that took the lock again at once, time after time, could
    // keep the appender waiting: each rewrite starts after a new line.
    int seen = 0;
    const auto nextLine = [&] {
        return testsupport::waitUntil([&] { return appended > seen || !appending; }, 10000, 1);
    };
    // Goes on after the appender has finished until two rewrites are installed, so a quick
    // appender cannot end the test with none. The speed flips because a rewrite that replaces
    // nothing would end as unchanged, which is counted as failed here.
    for (bool fast = true; nextLine() && (appending || installed < 2); fast = !fast) {
        seen = appended;
        SafeRewrite rewrite(path, options);
        const SafeRewrite::Outcome outcome = rewrite.apply(
            [&](const QString& fullKey, const QString& value) { return setSpeed(fullKey, value, fast ? "fast" : "slow"); },
            {});
        ++(outcome.status == SafeRewrite::Status::installed ? installed : failed);
    }
    appender.join();
    EXPECT_EQ(failed, 0);
    const ConfigFile after = [&] {
        ConfigFile file;
        file.read(path);
        return file;
    }();
    for (int i = 0; i < lines; ++i) {
        // Lines appended at the end of the file fall into its last section, so line0 is read as
        // motor/line0.
        EXPECT_TRUE(after.values.contains("motor/line" + QString::number(i))) << i;
    }
    EXPECT_EQ(entries(), QStringList({"drive.conf"}));
}

// The lock file beside the file keeps a second writer out while the first
// holds it; one left behind by a process that died does not.
TEST_F(SafeRewriteTest, LockKeepsASecondWriterOutAndALeftLockDoesNotBlock)
{
    SafeRewrite::Options impatient = withBackup();
    // A short wait: first does not let go of the lock while second tries, so second has to run out
    // of time.
    impatient.lockWaitMs = 200;

    SafeRewrite first(path, withBackup());
    // load() takes the lock, and it stays held until apply() has finished.
    ASSERT_TRUE(first.load());
    EXPECT_TRUE(QFileInfo::exists(path + ".lock"));
    {
        SafeRewrite second(path, impatient);
        EXPECT_FALSE(second.load());
        EXPECT_EQ(second.error(), "another program is rewriting it (" + path + ".lock is taken)");
        const SafeRewrite::Outcome outcome =
            second.apply([](const QString& k, const QString& v) { return setSpeed(k, v, "slow"); }, {});
        EXPECT_EQ(outcome.status, SafeRewrite::Status::failed);
    }
    EXPECT_EQ(first.apply([](const QString& k, const QString& v) { return setSpeed(k, v, "fast"); }, {}).status,
              SafeRewrite::Status::installed);
    EXPECT_FALSE(QFileInfo::exists(path + ".lock"));
    EXPECT_TRUE(readFile(path).contains("speed=fast\n"));

    // A process takes the lock and dies without letting it go.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit() runs no destructors, so the lock file stays on disk as after a crash. The exit
        // code tells the parent whether the lock was taken at all.
        SafeRewrite dying(path, withBackup());
        ::_exit(dying.load() ? 0 : 1);
    }
    int status = 0;
    // Waiting also reaps the child, so its process id belongs to no running or zombie process when
    // the next writer finds the lock.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(QFileInfo::exists(path + ".lock"));

    SafeRewrite after(path, impatient);
    EXPECT_TRUE(after.load()) << after.error().toStdString();
    EXPECT_EQ(after.apply([](const QString& k, const QString& v) { return setSpeed(k, v, "slow"); }, {}).status,
              SafeRewrite::Status::installed);
    EXPECT_FALSE(QFileInfo::exists(path + ".lock"));
}

} // namespace
