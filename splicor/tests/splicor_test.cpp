// Runs the built splicor on files in a temporary directory and checks its
// output, exit status and the merged file byte for byte.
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

struct Outcome
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

const QByteArray usage = "splicor version: 2.0.6 Build 20190319\n"
                         "splicor [-v|-vv|-vvv] oldconf newconf\n"
                         "oldconf is merged into newconf\n";

class SplicorTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    }

    static QByteArray contents(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    QStringList entries() const
    {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                          QDir::Name);
    }

    Outcome run(const QStringList& arguments, const QProcessEnvironment& extra = {})
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The files below are UTF-8; the tool reads them in the locale's encoding.
        environment.insert("LC_ALL", "C.UTF-8");
        for (const QString& key : extra.keys()) {
            environment.insert(key, extra.value(key));
        }
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(dir.path());
        process.start(SPLICOR_BIN, arguments);
        Outcome result;
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
            ADD_FAILURE() << "splicor did not finish normally";
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.exitCode = process.exitCode();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    QTemporaryDir dir;
};

struct MergeCase
{
    const char* title;
    QByteArray oldconf;
    QByteArray newconf;
    QByteArray merged;
};

TEST_F(SplicorTest, MergesOldValuesIntoNewFile)
{
    const QList<MergeCase> cases = {
        {"old values win, new keys stay, old-only keys go", "[net]\ndhcp=no\nmtu=1400\n",
         "[net]\ndhcp=yes\nipv6=on\n", "[net]\ndhcp=no\nipv6=on"},
        {"a key moved to another group keeps the new value", "[a]\nk=old\n", "[b]\nk=new\n", "[b]\nk=new"},
        {"comments and annotations come from the new file only; equal values are rewritten",
         "# old comment\n#@web selection x y\n[g]\nk=1\n; old note\n",
         "# new comment\n[g]\n#@web\n  k=1  ", "# new comment\n[g]\n#@web\nk=1\n"},
        {"separator, CR LF, duplicates and text outside the locale's ASCII",
         "[g]\nname=Zoë\nx=1\nx=2\n", "[g]\r\n\tname Chloë\r\nx=0\r\n# Grüße\r\n",
         "[g]\nname Zoë\nx=2\n# Grüße"},
        {"empty new file", "a=1\n", "", ""},
        {"restart block of the new file kept", "[s]\nport=81\n",
         "#@restart command begin\n#@name drived\n#@cmd systemctl restart drived\n[s]\nport=80\n",
         "#@restart command begin\n#@name drived\n#@cmd systemctl restart drived\n[s]\nport=81\n"},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.title);
        const QString oldPath = writeFile("old.conf", c.oldconf);
        const QString newPath = writeFile("new.conf", c.newconf);
        const Outcome result = run({oldPath, newPath});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, QByteArray());
        EXPECT_EQ(result.err, QByteArray());
        EXPECT_EQ(contents(newPath), c.merged);
        EXPECT_EQ(contents(oldPath), c.oldconf);
        EXPECT_EQ(entries(), (QStringList{"new.conf", "old.conf"}));
    }
}

TEST_F(SplicorTest, KeepsPermissionBitsOfNewFile)
{
    const QString oldPath = writeFile("old.conf", "k=2\n");
    for (mode_t mode : {mode_t(0640), mode_t(0600), mode_t(0755)}) {
        SCOPED_TRACE(mode);
        const QString newPath = writeFile("new.conf", "k=1\n");
        ASSERT_EQ(::chmod(QFile::encodeName(newPath).constData(), mode), 0);
        const Outcome result = run({oldPath, newPath});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(contents(newPath), "k=2\n");
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(newPath).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
}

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
    const QByteArray merged = "[net]\ndhcp=no\nipv6=on";
    writeFile("old.conf", "[net]\ndhcp=no\n#@web selection 1400 1500\nmtu=1400\n");
    const QString oldPath = dir.filePath("old.conf");
    const QString newPath = dir.filePath("new.conf");
    const QString missing = dir.filePath("missing.conf");
    const QByteArray trace1 = "net/dhcp : no\nnet/mtu : 1400\n";
    const QByteArray trace2 = "net/dhcp : no\nnet/mtu : 1400\nwebItemFound mtu\n"
                              "****read\nnet/dhcp no\nnet/ipv6 on\n"
                              "****set\nnet/dhcp no\nnet/ipv6 on\n";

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
        writeFile("new.conf", newText);
        const Outcome result = run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(contents(newPath), c.merged);
        EXPECT_EQ(entries(), (QStringList{"new.conf", "old.conf"}));
    }
}

TEST_F(SplicorTest, FailedCheckLeavesNewFileUntouched)
{
    // An empty old value written after a blank separator reads back as a
    // line without value, so the written copy does not carry the key.
    const QString oldPath = writeFile("old.conf", "[g]\nk=\nm=3\n");
    const QByteArray newText = "[g]\nk v\nm=1\n";
    const QString newPath = writeFile("new.conf", newText);

    const Outcome result = run({"-vv", oldPath, newPath});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "g/k : \ng/m : 3\n****read\ng/m 3\n****set\ng/k \ng/m 3\n");
    EXPECT_EQ(result.err, "Error merging " + oldPath.toUtf8() + " into " + newPath.toUtf8() + "\n");
    EXPECT_EQ(contents(newPath), newText);
    EXPECT_EQ(entries(), (QStringList{"new.conf", "old.conf"}));
}

TEST_F(SplicorTest, UnreadableNewFileIsAnError)
{
    const QString oldPath = writeFile("old.conf", "k=2\n");
    const QString newPath = writeFile("new.conf", "k=1\n");
    ASSERT_EQ(::chmod(QFile::encodeName(oldPath).constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(newPath).constData(), 0200), 0);
    // Root reads files whatever their permission bits, so as root splicor
    // runs as the user nobody, who may read the folder and old.conf only.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        ASSERT_EQ(::setresuid(65534, 65534, 0), 0); // root comes back through the saved ID
    }
    const Outcome result = run({oldPath, newPath});
    if (asRoot) {
        ASSERT_EQ(::setresuid(0, 0, 0), 0);
    }
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Error merging " + oldPath.toUtf8() + " into " + newPath.toUtf8() + "\n");
    EXPECT_EQ(entries(), (QStringList{"new.conf", "old.conf"}));
}

} // namespace
