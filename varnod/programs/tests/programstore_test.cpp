/*
 * Checks the rules for program names and runs the store's requests against a real temporary
 * folder. Each store test gets a fresh fixture, writes its starting files, sends a JSON body as a
 * client would and then compares both the answer and the files left on disk. The checks on disk
 * matter as much as the answers, since a refused request must leave the folder as it was. One test
 * changes limits of the whole process and has to restore them before it goes on.
 */
#include "programname.h"
#include "programstore.h"
#include "options.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include "qt_print.h"

#include <csignal>
#include <sys/resource.h>

namespace {

TEST(ProgramName, KeepsPathsInsideTheFolder)
{
    // Only exactly "." and ".." are refused among the dotted names, so "..." passes. The name with
    // a zero character is put together from parts because a plain string literal would end at the
    // zero.
    const struct
    {
        QString name;
        bool safe;
    } names[] = {
        {"drive.prog", true}, {"drive", true},      {"...", true},       {".hidden", true},
        {"a b", true},        {"a/b", false},       {"/", false},        {"a\\b", false},
        {".", false},         {"..", false},        {"../x", false},     {QString("a") + QChar(0) + "b", false},
    };
    for (const auto& n : names) {
        EXPECT_EQ(isSafeProgramName(n.name), n.safe) << n.name.toStdString();
    }
    // Base name and suffix are checked alone and joined.
    EXPECT_TRUE(isSafeProgramName("drive", "test.prog"));
    // An empty suffix adds no dot, so the name checked is "readme".
    EXPECT_TRUE(isSafeProgramName("readme", ""));
    EXPECT_TRUE(isSafeProgramName("", "prog"));   // ".prog", a hidden file inside
    EXPECT_FALSE(isSafeProgramName(""));
    EXPECT_FALSE(isSafeProgramName("", ""));      // no name at all
    // Neither part is refused alone: the empty base name, the joining dot and the suffix "."
    // together give "..".
    EXPECT_FALSE(isSafeProgramName("", "."));     // ".."
    // Joined, this is "...prog", which would pass as a file name; the separate check of the base
    // name refuses it.
    EXPECT_FALSE(isSafeProgramName("..", "prog"));
    // The slash in the suffix is found in the joined name "drive.x/../../y".
    EXPECT_FALSE(isSafeProgramName("drive", "x/../../y"));
    EXPECT_FALSE(isSafeProgramName("drive", "x\\y"));
}

// Gives each test its own program folder, one level below the temporary directory. A name such as
// "../x" that got through would thus land in dir, where a test can look for it and where it is
// deleted with the rest.
class ProgramStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        folder = dir.filePath("programs");
        ASSERT_TRUE(QDir().mkpath(folder));
        // Replaces the store built with an empty folder, because the path is not known before the
        // directory exists.
        store = ProgramStore(folder);
    }

    QString path(const QString& name) const { return folder + "/" + name; }

    // Returns void because the ASSERT macros need that; a failed one leaves just this helper, not
    // the calling test.
    void write(const QString& name, const QByteArray& content) const
    {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    QByteArray read(const QString& name) const
    {
        QFile f(path(name));
        // The marker tells a missing file from an empty one, which would also read as no bytes.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QStringList files() const
    {
        // Hidden files are included so that a leftover ".upload." temporary file shows up in the
        // comparisons.
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Uploads and returns the reply object.
    QJsonObject upload(const QString& name, qint64 size, const QString& data) const
    {
        QJsonObject o{{"name", name}, {"size", size}, {"data", data}};
        return upload(QJsonDocument(o).toJson());
    }
    QJsonObject upload(const QByteArray& body) const
    {
        QByteArray reply;
        // upload returns true even for a refused request; the outcome is in the reply's "success".
        EXPECT_TRUE(store.upload(body, reply));
        return QJsonDocument::fromJson(reply).object();
    }

    QTemporaryDir dir;
    QString folder;
    ProgramStore store{QString()};
};

TEST_F(ProgramStoreTest, UploadWritesDecodedBytesAndReportsTheSize)
{
    // The sizes lie around the switch from bytes to kB at 1024: 1023 is still shown in bytes,
    // while 1500 / 1024 is cut to 1 and 2048 gives 2.
    const struct
    {
        const char* what;
        QByteArray content;
        QString prefix;
        QString message;
    } cases[] = {
        {"bare Base64", "abc", "", "Wrote 3 bytes to file %1"},
        {"data-URL prefix", "abc", "data:application/octet-stream;base64,", "Wrote 3 bytes to file %1"},
        {"1023 bytes", QByteArray(1023, 'x'), "", "Wrote 1023 bytes to file %1"},
        {"1500 bytes", QByteArray(1500, '\x01'), "data:,", "Wrote 1kB to file %1"},
        {"2048 bytes", QByteArray(2048, '\xff'), "", "Wrote 2kB to file %1"},
        {"empty file", "", "", "Wrote 0 bytes to file %1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Line breaks inside the Base64 text are skipped.
        QString data = c.prefix + QString::fromLatin1(c.content.toBase64());
        // The bare "abc" encodes to four characters and stays unbroken. In longer texts the break
        // falls before the last four characters, which for the prefixed "abc" is right behind the
        // comma.
        if (data.size() > 8) {
            data.insert(data.size() - 4, "\r\n");
        }
        // All cases write the same name, so each one after the first also replaces an existing
        // program.
        const QJsonObject reply = upload("p.prog", c.content.size(), data);
        EXPECT_EQ(reply.value("message").toString(), QString(c.message).arg(path("p.prog")));
        EXPECT_TRUE(reply.value("success").toBool());
        EXPECT_EQ(read("p.prog"), c.content);
    }
    // No temporary file may remain beside the program after the uploads.
    EXPECT_EQ(files(), QStringList{"p.prog"});
}

TEST_F(ProgramStoreTest, UploadFailuresWriteNothing)
{
    write("keep.prog", "old");
    const QString abc = QString::fromLatin1(QByteArray("abc").toBase64());
    // upload compares the size before it looks at the name, so the cases with a bad name state the
    // correct size 3; otherwise they would stop at the size message.
    const struct
    {
        const char* what;
        QByteArray body;
        QString message;
    } cases[] = {
        {"wrong size", QJsonDocument(QJsonObject{{"name", "keep.prog"}, {"size", 4}, {"data", abc}}).toJson(),
         "decoded file size 3 != expected file size 4"},
        {"slash in name", QJsonDocument(QJsonObject{{"name", "../keep.prog"}, {"size", 3}, {"data", abc}}).toJson(),
         "Error writing file " + folder + "/../keep.prog with size 3"},
        {"dots as name", QJsonDocument(QJsonObject{{"name", ".."}, {"size", 3}, {"data", abc}}).toJson(),
         "Error writing file " + folder + "/.. with size 3"},
        {"no name", QJsonDocument(QJsonObject{{"size", 3}, {"data", abc}}).toJson(),
         "Error writing file " + folder + "/ with size 3"},
        {"invalid JSON", "{\"name\": ", "Error: /data/uploadProgram/ - Invalid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonObject reply = upload(c.body);
        // Compares the beginning only, because the JSON case ends with Qt's own description of the
        // error.
        EXPECT_TRUE(reply.value("message").toString().startsWith(c.message))
            << reply.value("message").toString().toStdString();
        // The default of true makes a reply without "success" fail the check.
        EXPECT_FALSE(reply.value("success").toBool(true));
        EXPECT_EQ(files(), QStringList{"keep.prog"});
        EXPECT_EQ(read("keep.prog"), "old");
    }
    // This is where "../keep.prog" would have ended up.
    EXPECT_FALSE(QFile::exists(dir.filePath("keep.prog")));
}

TEST_F(ProgramStoreTest, UploadThatFailsHalfWayKeepsTheEarlierProgram)
{
    write("big.prog", "earlier version");
    // The content is far larger than the limit set below and its size is stated correctly, so the
    // upload gets as far as writing.
    const QByteArray content(64 * 1024, 'z');
    // Files of this process may not grow beyond 1000 bytes: the write fails
    // part of the way through.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write reports an error instead.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Lowers the soft limit alone, since a process may raise that again up to its hard limit.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const QJsonObject reply = upload("big.prog", content.size(), QString::fromLatin1(content.toBase64()));
    // Restored before the expectations, because the limit holds for every file the test process
    // writes, and for later tests too.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(reply.value("message").toString(),
              QString("Error writing file %1 with size %2").arg(path("big.prog")).arg(content.size()));
    EXPECT_FALSE(reply.value("success").toBool(true));
    EXPECT_EQ(read("big.prog"), "earlier version");
    // The partly written temporary file must be gone as well.
    EXPECT_EQ(files(), QStringList{"big.prog"});
}

TEST_F(ProgramStoreTest, WithoutAFolderSettingUploadsUseTheDefaultFolderNeverTheRoot)
{
    // The refused name shows the target path without touching the file
    // system, so no file is written to the machine's folders here.
    store = ProgramStore(VarnodOptions::fromSettings({}).tessel.programPath);
    // The size matches the three decoded bytes; with a wrong size the reply would be about the
    // size and show no path.
    const QJsonObject reply = upload("../tmp/x", 3, QString::fromLatin1(QByteArray("abc").toBase64()));
    EXPECT_EQ(reply.value("message").toString(),
              "Error writing file /home/kestro/programs/../tmp/x with size 3");
}

TEST_F(ProgramStoreTest, ListsRegularVisibleFilesByNameIgnoringCase)
{
    // Ignoring case gives A, b, README; an order by character code would put README before b.
    write("b.prog", "");
    write("A.test.prog", "");
    write("README", "");
    write(".hidden.prog", "");
    ASSERT_TRUE(QDir(folder).mkdir("c.dir"));

    // The running check is given absolute paths, so the expected one is made absolute as well.
    const QString runningPath = QDir(folder).absoluteFilePath("b.prog");
    ProgramStore withRunner(folder, [&](const QString& p) { return p == runningPath; });
    const QJsonArray list = QJsonDocument::fromJson(withRunner.programList()).array();

    // The name ends at the first dot, so "A.test.prog" is listed as "A" with suffix "test.prog".
    // The hidden file and the directory take no id.
    const QJsonArray expected{
        QJsonObject{{"id", 1}, {"name", "A"}, {"old", "A"}, {"suffix", "test.prog"}, {"action", "stopped"}},
        QJsonObject{{"id", 2}, {"name", "b"}, {"old", "b"}, {"suffix", "prog"}, {"action", "running"}},
        QJsonObject{{"id", 3}, {"name", "README"}, {"old", "README"}, {"suffix", ""}, {"action", "stopped"}},
    };
    EXPECT_EQ(list, expected) << withRunner.programList().toStdString();

    // A folder that does not exist lists as an empty array rather than as an error.
    EXPECT_EQ(QJsonDocument::fromJson(ProgramStore(dir.filePath("missing")).programList()).array(), QJsonArray());
}

TEST_F(ProgramStoreTest, RenameTrimsAndSkipsWhatItMustNotDo)
{
    write("a.prog", "A");
    write("b.prog", "B");
    write("c.prog", "C");
    // Entries are handled in order and a skipped one does not stop the rest. The refused entries
    // for c come before its real rename, so c.prog still exists and a missing source cannot be
    // what stopped them.
    const QJsonArray entries{
        QJsonObject{{"name", "  a "}, {"old", "a"}, {"suffix", "prog"}},   // same after trimming
        QJsonObject{{"name", "a"}, {"old", "b"}, {"suffix", "prog"}},      // target exists
        QJsonObject{{"name", "../c"}, {"old", "c"}, {"suffix", "prog"}},   // refused new name
        QJsonObject{{"name", "x"}, {"old", "../c"}, {"suffix", "prog"}},   // refused old name
        QJsonObject{{"name", "x"}, {"old", "c"}, {"suffix", "/prog"}},     // refused suffix
        QJsonObject{{"name", "   "}, {"old", "c"}, {"suffix", "prog"}},    // empty after trimming
        QJsonObject{{"name", " d\t"}, {"old", "c"}, {"suffix", "prog"}},   // renamed to d
        QJsonObject{{"name", "e"}, {"old", "missing"}, {"suffix", "prog"}},// fails, ignored
    };
    // True although most entries are skipped: the result tells only whether the body was valid
    // JSON.
    EXPECT_TRUE(store.rename(QJsonDocument(entries).toJson()));
    EXPECT_EQ(files(), (QStringList{"a.prog", "b.prog", "d.prog"}));
    EXPECT_EQ(read("a.prog"), "A");
    EXPECT_EQ(read("b.prog"), "B");
    EXPECT_EQ(read("d.prog"), "C");

    EXPECT_FALSE(store.rename("[{\"name\": "));
    // Valid JSON that is no array reads as an empty one, so the call succeeds and a.prog keeps its
    // name.
    EXPECT_TRUE(store.rename("{\"name\": \"z\", \"old\": \"a\", \"suffix\": \"prog\"}"));  // not an array
    EXPECT_EQ(files(), (QStringList{"a.prog", "b.prog", "d.prog"}));
}

TEST_F(ProgramStoreTest, RemoveAnswersWhetherTheFileWentAway)
{
    write("a.prog", "A");
    write("outside.prog", "O");
    // With "sub" in place, "sub/../outside.prog" would lead to an existing file, so a false result
    // shows that the name was refused and not merely that the path led nowhere.
    ASSERT_TRUE(QDir(folder).mkdir("sub"));
    // The cases run in order: the second repeats the first to show that removing a missing file
    // answers false.
    const struct
    {
        QByteArray body;
        bool result;
    } cases[] = {
        {"{\"name\": \"a\", \"suffix\": \"prog\"}", true},
        {"{\"name\": \"a\", \"suffix\": \"prog\"}", false},      // gone now
        {"{\"name\": \"sub/../outside\", \"suffix\": \"prog\"}", false},
        {"{\"name\": \"outside\", \"suffix\": \"prog/\"}", false},
        {"{\"name\": \"..\", \"suffix\": \"\"}", false},
        {"{\"name\": ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.remove(c.body), c.result) << c.body.toStdString();
    }
    // outside.prog was the target of the refused names and must still be there.
    EXPECT_EQ(files(), QStringList{"outside.prog"});
}

// Programs are regular files: a symbolic link in the folder (put there by
// someone with access to the machine) is not listed, not renamed, and never
// written through; an upload of its name is refused and leaves both the link
// and the file it points to as they are.
TEST_F(ProgramStoreTest, SymbolicLinksAreNeitherListedNorWrittenThrough)
{
    const QString outside = dir.filePath("outside.txt");
    {
        QFile f(outside);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("secret");
    }
    write("real.prog", "R");
    ASSERT_TRUE(QFile::link(outside, path("link.prog")));
    // A link to nothing counts as not existing, so a check for existence alone would take the name
    // as free.
    ASSERT_TRUE(QFile::link(dir.filePath("missing.txt"), path("dangling.prog")));

    const QJsonArray list = QJsonDocument::fromJson(store.programList()).array();
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(list.size(), 1) << store.programList().toStdString();
    EXPECT_EQ(list[0]["name"].toString(), QString("real"));

    const QString abc = QString::fromLatin1(QByteArray("abc").toBase64());
    for (const char* name : {"link.prog", "dangling.prog"}) {
        SCOPED_TRACE(name);
        const QJsonObject reply = upload(name, 3, abc);
        EXPECT_EQ(reply.value("message").toString(), QString("Error writing file %1 with size 3").arg(path(name)));
        EXPECT_FALSE(reply.value("success").toBool(true));
        EXPECT_TRUE(QFileInfo(path(name)).isSymLink());
    }
    // Reading follows the link, so this shows the content of the file outside the folder.
    EXPECT_EQ(read("link.prog"), "secret");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(QFile::exists(dir.filePath("missing.txt")));

    EXPECT_TRUE(store.rename(QJsonDocument(QJsonArray{QJsonObject{{"name", "moved"}, {"old", "link"}, {"suffix", "prog"}}})
                                 .toJson()));
    // rename answers true here as well, so the link itself shows whether the entry was skipped.
    EXPECT_TRUE(QFileInfo(path("link.prog")).isSymLink());
    EXPECT_FALSE(QFileInfo(path("moved.prog")).isSymLink());

    // A regular file is replaced in place, and keeps its mode.
    ASSERT_TRUE(QFile::setPermissions(path("real.prog"), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // The mode set above, read and write for the owner alone, differs from what a new program
    // gets, so keeping it can be told from setting the default.
    EXPECT_TRUE(upload("real.prog", 3, abc).value("success").toBool());
    EXPECT_EQ(read("real.prog"), "abc");
    // QFile::permissions may also report flags for the current user; the mask leaves just owner,
    // group and others to compare.
    const QFileDevice::Permissions modeBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                              | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                              | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_EQ(QFile::permissions(path("real.prog")) & modeBits, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(read("link.prog"), "secret");
}

} // namespace
