// Runs the built splicor on files in a temporary directory and checks its
// output, exit status and the merged file byte for byte.
#include "conftestfiles.h"
#include "saferewrite.h"
#include "qt_print.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// What one run of splicor left behind. exitCode stays -1 when the process did not end normally;
// the tests expect 0 or 1, so such a run fails their comparison too.
struct Outcome
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Has to match the three lines main prints byte for byte, so a change of the version text there
// needs the same change here.
const QByteArray usage = "splicor version: 2.0.6 Build 20190319\n"
                         "splicor [-v|-vv|-vvv] oldconf newconf\n"
                         "oldconf is merged into newconf\n";

class SplicorTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // usable directory.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        return conftest::writeFile(dir.filePath(name), bytes);
    }

    static QByteArray contents(const QString& path) { return conftest::readFile(path); }

    QStringList entries() const { return conftest::entries(dir.path()); }

    // Runs splicor to its end inside the test directory, so that relative names such as "old.conf"
    // resolve there, and collects its exit code and both output streams.
    Outcome run(const QStringList& arguments, const QProcessEnvironment& extra = {})
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The files below are UTF-8; the tool reads them in the locale's encoding.
        environment.insert("LC_ALL", "C.UTF-8");
        // Applied after LC_ALL, so an entry of extra wins over the inherited environment and over
        // the locale set above.
        for (const QString& key : extra.keys()) {
            environment.insert(key, extra.value(key));
        }
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(dir.path());
        process.start(SPLICOR_BIN, arguments);
        Outcome result;
        // Both tests are needed: a process that fails to start or hangs makes waitForFinished
        // return false, while a crashed one finishes but with another exitStatus. ADD_FAILURE is
        // used because the fatal ASSERT macros cannot stand in a function that returns a value.
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "splicor did not finish normally";
            process.kill();
            // Waits for the killed process to be gone, so that it cannot touch the files while the
            // test goes on.
            process.waitForFinished();
            return result;
        }
        result.exitCode = process.exitCode();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    // Runs a plain merge of oldconf into newconf, which must succeed silently
    // and leave exactly the two files, oldconf unchanged.
    void expectMerged(const QByteArray& oldconf, const QByteArray& newconf, const QByteArray& merged)
    {
        const QString oldPath = writeFile("old.conf", oldconf);
        const QString newPath = writeFile("new.conf", newconf);
        const Outcome result = run({oldPath, newPath});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, QByteArray());
        EXPECT_EQ(result.err, QByteArray());
        EXPECT_EQ(contents(newPath), merged);
        EXPECT_EQ(contents(oldPath), oldconf);
        EXPECT_EQ(entries(), (QStringList{"new.conf", "old.conf"}));
    }

    // googletest builds a new fixture object for each test, so each test gets an empty directory
    // of its own, removed again with the fixture.
    QTemporaryDir dir;
};

// One row of the merge table: the two input texts and the whole text newconf must hold afterwards.
struct MergeCase
{
    const char* title;
    QByteArray oldconf;
    QByteArray newconf;
    QByteArray merged;
};

TEST_F(SplicorTest, MergesOldValuesIntoNewFile)
{
    // Lines that change are written anew, lines that do not keep their text. In the fourth row the
    // tab before name is gone because its value changed, though the blank as separator stays, and
    // x takes 2, the last value of the old file, where alone it repeats. In the third row k is 1
    // on both sides, so its indentation, its trailing blanks and the absent last line feed
    // survive.
    const QList<MergeCase> cases = {
        {"old values win, new keys stay, old-only keys go", "[net]\ndhcp=no\nmtu=1400\n",
         "[net]\ndhcp=yes\nipv6=on\n", "[net]\ndhcp=no\nipv6=on\n"},
        {"a key moved to another group keeps the new value", "[a]\nk=old\n", "[b]\nk=new\n", "[b]\nk=new\n"},
        {"comments and annotations come from the new file only; a line with the old value keeps its text",
         "# old comment\n#@web selection x y\n[g]\nk=1\n; old note\n",
         "# new comment\n[g]\n#@web\n  k=1  ", "# new comment\n[g]\n#@web\n  k=1  "},
        {"separator, CR LF, duplicates and text outside the locale's ASCII",
         "[g]\nname=Zoë\nx=1\nx=2\n", "[g]\r\n\tname Chloë\r\nx=0\r\n# Grüße\r\n",
         "[g]\nname Zoë\nx=2\n# Grüße\n"},
        {"empty new file", "a=1\n", "", ""},
        {"bytes that are not UTF-8 stay as they are", "[g]\nk=2\n",
         "# f\xfcr den Antrieb\n[g]\nk=1\nname=caf\xe9\n\xff\xfe\n", "# f\xfcr den Antrieb\n[g]\nk=2\nname=caf\xe9\n\xff\xfe\n"},
        {"restart block of the new file kept", "[s]\nport=81\n",
         "#@restart command begin\n#@name drived\n#@cmd systemctl restart drived\n[s]\nport=80\n",
         "#@restart command begin\n#@name drived\n#@cmd systemctl restart drived\n[s]\nport=81\n"},
    };
    for (const MergeCase& c : cases) {
        // Names the row in every failure reported from expectMerged, whose own line numbers are
        // the same for all rows.
        SCOPED_TRACE(c.title);
        expectMerged(c.oldconf, c.newconf, c.merged);
    }
}


// One row of the command line table. merged is what new.conf must hold afterwards; for the usage
// and error rows that is its starting text.
struct CommandCase
{
    const char* title;
    QStringList arguments;
    int exitCode;
    QByteArray out;
    QByteArray err;
    QByteArray merged;
};

TEST_F(SplicorTest, CommandLineOutputAndExitStatus)
{
    const QByteArray newText = "[net]\ndhcp=yes\nipv6=on\n";
    const QByteArray merged = "[net]\ndhcp=no\nipv6=on\n";
    // Written once for all rows, as splicor only reads it. mtu exists only here, and its
    // annotation line is what makes the traces of -v and -vv differ before the value lists.
    writeFile("old.conf", "[net]\ndhcp=no\n#@web selection 1400 1500\nmtu=1400\n");
    const QString oldPath = dir.filePath("old.conf");
    const QString newPath = dir.filePath("new.conf");
    const QString missing = dir.filePath("missing.conf");
    // Lists the keys of old.conf, so mtu appears although new.conf has no such key.
    const QByteArray trace1 = "net/dhcp : no\nnet/mtu : 1400\n";
    // The two lists hold the merged file's values, not old.conf's, so mtu is absent from them.
    // They come from a QMap and are therefore sorted by full key, whatever the order of the lines
    // in the file.
    const QByteArray trace2 = "net/dhcp : no\nnet/mtu : 1400\nwebItemFound mtu\n"
                              "****read\nnet/dhcp no\nnet/ipv6 on\n"
                              "****set\nnet/dhcp no\nnet/ipv6 on\n";

    // Rows with a file count other than two print the usage text and exit with 0: "-vvvv" is no
    // verbosity option, so with old.conf and new.conf it makes three files. In the last row the
    // trace is still printed, because old.conf is read completely before the merge fails on the
    // directory.
    const QList<CommandCase> cases = {
        {"no arguments", {}, 0, usage, "", newText},
        {"one file", {"old.conf"}, 0, usage, "", newText},
        {"option and one file", {"-vv", "old.conf"}, 0, usage, "", newText},
        {"unknown option counts as a file", {"-x", "old.conf", "new.conf"}, 0, usage, "", newText},
        {"over-long option counts as a file", {"-vvvv", "old.conf", "new.conf"}, 0, usage, "", newText},
        {"three files", {"old.conf", "new.conf", "new.conf"}, 0, usage, "", newText},
        {"relative paths", {"old.conf", "new.conf"}, 0, "", "", merged},
        {"-v traces the old keys", {"-v", oldPath, newPath}, 0, trace1, "", merged},
        {"option between the files", {oldPath, "-v", newPath}, 0, trace1, "", merged},
        {"-vv adds annotations and both value lists", {"-vv", oldPath, newPath}, 0, trace2, "", merged},
        {"-vvv", {oldPath, newPath, "-vvv"}, 0, trace2, "", merged},
        {"last option wins", {"-vv", oldPath, newPath, "-v"}, 0, trace1, "", merged},
        {"missing oldconf", {missing, newPath}, 1, "", "Error reading " + missing.toUtf8() + "\n", newText},
        {"oldconf is a directory", {dir.path(), newPath}, 1, "",
         "Error reading " + dir.path().toUtf8() + "\n", newText},
        {"missing newconf", {oldPath, missing}, 1, "",
         "Error merging " + oldPath.toUtf8() + " into " + missing.toUtf8() + "\n", newText},
        {"newconf is a directory", {"-v", oldPath, dir.path()}, 1, trace1,
         "Error merging " + oldPath.toUtf8() + " into " + dir.path().toUtf8() + "\n", newText},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.title);
        // Rows that merge change new.conf, so each row starts from the same text again.
        writeFile("new.conf", newText);
        const Outcome result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(contents(newPath), c.merged);
        // For the row with a missing newconf this also shows that the failed merge does not create
        // the file.
        EXPECT_EQ(entries(), (QStringList{"new.conf", "old.conf"}));
    }
}

TEST_F(SplicorTest, KeyOnSeveralLinesOfNewFileIsLeftOnAllItsLines)
{
    const QString oldPath = writeFile("old.conf",
                                      "include site.conf\ninclude local.conf\n[net]\nserver 10.0.0.1\n"
                                      "server 10.0.0.2\nmtu=1400\ngateway 10.0.0.254\n");
    const QString newPath = writeFile("new.conf",
                                      "include defaults.conf\ninclude robot.conf\ninclude vendor.conf\n[net]\n"
                                      "server 0.pool.example.org\nmtu=1500\ngateway 192.168.1.1\n"
                                      "gateway 192.168.2.1\n");
    // The reports come in the order of the full keys. A key before the first group has the full
    // key "/include", which sorts before "net/gateway"; its slash is dropped only for display.
    // Both are reported because the old value differs from the last line in new.conf, for example
    // local.conf against vendor.conf.
    const Outcome result = run({oldPath, newPath});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    // The merge succeeds, but the user hears of every old value left behind.
    EXPECT_EQ(result.err, "Not carried: include occurs on several lines of " + newPath.toUtf8() +
                              ", which stay as they are\n"
                              "Not carried: net/gateway occurs on several lines of " +
                              newPath.toUtf8() + ", which stay as they are\n");
    // include and gateway repeat in the new file: all their lines stay. server
    // repeats only in the old file: its later value is carried, as read.
    EXPECT_EQ(contents(newPath), "include defaults.conf\ninclude robot.conf\ninclude vendor.conf\n[net]\n"
                                 "server 10.0.0.2\nmtu=1400\ngateway 192.168.1.1\ngateway 192.168.2.1\n");
}

// Files in the shape of configuration files that Linux systems ship, which
// repeat keys on purpose, indent, align with tabs and mix line ends.
const struct
{
    const char* name;
    // Kept as bytes because one sample holds Latin-1 characters, which would not survive decoding
    // as UTF-8.
    QByteArray text;
} realWorldShaped[] = {
    {"compiler dialect with a reserved-word list",
     "# Compiler configuration: default dialect\n#\n# Value: string\nname: \"Default COBOL\"\n\n"
     "# Value: int\ntab-width:\t\t8\ntext-column:\t\t72\n\n# Value: 'mf', 'ibm'\nassign-clause:\t\tmf\n"
     "binary-size:\t\t1-2-4-8\n\n# Words added to the reserved list\n"
     "reserved:\tAUTHOR\nreserved:\tDATE-COMPILED\nreserved:\tDATE-WRITTEN\nreserved:\tINSTALLATION\n"
     "reserved:\tREMARKS\nreserved:\tSECURITY\nreserved:\tTERMINAL\nreserved:\tEJECT\nreserved:\tSKIP1\n"
     "reserved:\tSKIP2\nreserved:\tSKIP3\nreserved:\tTITLE\nreserved:\tREADY\nreserved:\tRESET\n"
     "reserved:\tTRACE\nreserved:\tEXAMINE\nreserved:\tTRANSFORM\nreserved:\tNOTE\nreserved:\tSERVICE\n"
     "reserved:\tEXHIBIT\nreserved:\tCHANGED\nreserved:\tNAMED\n\nnot-reserved:\tTERMINAL\n"},
    {"dialect that includes others",
     "# MVS dialect\n\ninclude \"default.conf\"\ninclude \"ibm-strict.conf\"\ninclude \"mvs-extensions.conf\"\n\n"
     "name: \"IBM COBOL for MVS\"\nreserved-words:\tIBM\n"},
    {"time server list",
     "# /etc/ntp.conf, configuration for ntpd\n\ndriftfile /var/lib/ntp/ntp.drift\n\n"
     "server 0.debian.pool.ntp.org iburst\nserver 1.debian.pool.ntp.org iburst\n"
     "server 2.debian.pool.ntp.org iburst\n\nrestrict -4 default kod notrap nomodify nopeer noquery limited\n"
     "restrict -6 default kod notrap nomodify nopeer noquery limited\nrestrict 127.0.0.1\nrestrict ::1\n"},
    {"groups edited on another system: CR LF, indentation, Latin-1, no last line feed",
     "; Antriebsparameter f\xfcr den Roboter\r\n[motor]\r\n  vmax = 1.5   \r\n\tramp\t200\r\n"
     "[safety]\r\nbumper_stop=true\r\nbumper_stop=false\r\n=orphan\r\n[ odd group ]\r\nlast=1"},
    {"robot daemon file with annotations",
     "# Drive daemon\n#@restart command begin\n#@name drived\n#@cmd systemctl restart drived\n\n"
     "#@web selection slow medium fast\nprofile=medium\n\n[motor]\n#@web float 0 3 0.1\nvmax=1.5\n"
     "#@web int\nacceleration_ramp_ms=200\ncontroller_period_ms=10\n"},
};

// What the line rules make of a file: every line end a single line feed.
QByteArray withLineFeeds(QByteArray text)
{
    // The parameter is a copy, so the sample itself keeps its CR LF. Only line ends are replaced
    // and none is added: a text ending in "last=1" still ends there.
    return text.replace("\r\n", "\n");
}

TEST_F(SplicorTest, MergingAFileWithItselfLeavesItAsItWas)
{
    for (const auto& sample : realWorldShaped) {
        SCOPED_TRACE(sample.name);
        // expectMerged also demands an empty error stream. Repeated keys stay silent here because
        // the old value, taken from the last line, equals the last line of the new file:
        // bumper_stop is false on both sides, so nothing counts as not carried.
        expectMerged(sample.text, sample.text, withLineFeeds(sample.text));
    }
}

TEST_F(SplicorTest, EmptyOldValueOfABlankSeparatedKeyIsCarried)
{
    // "k " would read back as a line without key; the merge writes "k=".
    const QString oldPath = writeFile("old.conf", "[g]\nk=\nm=3\n");
    // The blank after k is the separator under test; m uses "=" and shows that an ordinary key is
    // carried in the same run.
    const QString newPath = writeFile("new.conf", "[g]\nk v\nm=1\n");

    const Outcome result = run({"-vv", oldPath, newPath});
    EXPECT_EQ(result.exitCode, 0);
    // An empty value leaves a blank at the end of its line in the trace and in both lists. That k
    // is in the list of values read back proves that the key was not lost in writing.
    EXPECT_EQ(result.out, "g/k : \ng/m : 3\n****read\ng/k \ng/m 3\n****set\ng/k \ng/m 3\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(contents(newPath), "[g]\nk=\nm=3\n");
    EXPECT_EQ(entries(), (QStringList{"new.conf", "old.conf"}));
}

TEST_F(SplicorTest, UnreadableNewFileIsAnError)
{
    const QString oldPath = writeFile("old.conf", "k=2\n");
    const QString newPath = writeFile("new.conf", "k=1\n");
    // Set explicitly, so that the user nobody can read old.conf whatever the umask was, and the
    // failure can only come from new.conf.
    ASSERT_EQ(::chmod(QFile::encodeName(oldPath).constData(), 0644), 0);
    // Write permission for the owner alone: the file exists, but opening it for reading fails.
    ASSERT_EQ(::chmod(QFile::encodeName(newPath).constData(), 0200), 0);
    // Root reads files whatever their permission bits, so as root splicor
    // runs as the user nobody, who may read the folder and old.conf only.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        // QTemporaryDir creates its folder for the owner only, so without this nobody could not
        // even reach old.conf and the run would fail with the wrong message.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        // The started program cannot come back in the same way, since exec sets its saved ID to
        // the effective one. The group stays root's, but mode 0200 grants the group nothing
        // either.
        ASSERT_EQ(::setresuid(65534, 65534, 0), 0); // root comes back through the saved ID
    }
    const Outcome result = run({oldPath, newPath});
    // Undone right after the run, so that the listing below, the removal of the directory and
    // later tests in this process have root's rights again.
    if (asRoot) {
        ASSERT_EQ(::setresuid(0, 0, 0), 0);
    }
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Error merging " + oldPath.toUtf8() + " into " + newPath.toUtf8() + "\n");
    // Only the names are compared, as a test running without root cannot read new.conf itself.
    EXPECT_EQ(entries(), (QStringList{"new.conf", "old.conf"}));
}

// varnod rewrites newconf while splicor is started to merge into it. splicor
// waits for the lock file that the writer holds and merges into the file as
// the writer left it: both changes are kept. (Without the lock splicor would
// finish while the writer waits below, and the writer's copy, made from the
// file before the merge, would replace the merged file.)
TEST_F(SplicorTest, WaitsForAWriterThatHoldsTheLock)
{
    const QString newconf = writeFile("new.conf", "[motor]\nspeed=slow\nlimit=3\n");
    const QString oldconf = writeFile("old.conf", "[motor]\nlimit=5\n");
    // Declared outside the callback that starts it, because the process has to outlive that
    // callback and is waited for after apply has returned.
    QProcess splicor;
    splicor.setWorkingDirectory(dir.path());
    SafeRewrite::Options options;
    options.scratchPrefix = QStringLiteral("varnod.");
    SafeRewrite writer(newconf, options);
    // The first callback chooses the new values, the second checks the written copy before it
    // replaces newconf. Starting splicor from the second one places its start between the writer's
    // reading of the file and its rename, the moment at which a change could get lost.
    const SafeRewrite::Outcome outcome = writer.apply(
        [](const QString& fullKey, const QString&) -> std::optional<QString> {
            // nullopt leaves a line as it is, so the writer changes speed and keeps limit=3.
            return fullKey == "motor/speed" ? std::optional<QString>("fast") : std::nullopt;
        },
        [&](const QString&, const ConfigFile&, const RewriteResult&) {
            splicor.start(SPLICOR_BIN, {oldconf, newconf});
            EXPECT_TRUE(splicor.waitForStarted(30000));
            // The result is ignored because running into the two seconds is the expected course:
            // splicor is then still waiting for the lock. A splicor that did not wait would have
            // time to finish its merge here.
            splicor.waitForFinished(2000);
            // An empty string accepts the copy; a text would be the reason for refusing it.
            return QString();
        });
    EXPECT_EQ(outcome.status, SafeRewrite::Status::installed) << outcome.error.toStdString();
    // The state is tested first because waitForFinished returns false for a process that has
    // already ended.
    ASSERT_TRUE(splicor.state() == QProcess::NotRunning || splicor.waitForFinished(30000));
    EXPECT_EQ(splicor.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(splicor.exitCode(), 0) << splicor.readAllStandardError().toStdString();
    // speed=fast is the writer's change and limit=5 comes from old.conf. Had splicor merged the
    // text from before the writer's rename, one of the two would be missing.
    EXPECT_EQ(contents(newconf), "[motor]\nspeed=fast\nlimit=5\n");
    EXPECT_EQ(entries(), QStringList({"new.conf", "old.conf"}));
}

} // namespace
