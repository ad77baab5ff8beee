/*
 * Checks how ConfigFile::read() turns the bytes of a configuration file into values, web items and
 * restart data, and how rewriteValues() replaces single values while passing the other lines
 * through. The read tests put bytes into a file in a temporary folder and compare the resulting
 * model. The rewrite tests run from memory buffer to memory buffer, with a callback that returns a
 * new value or nothing for a key. The larger tests are tables of cases run by one loop, the others
 * cover failed opens, odd bytes, very long lines and block borders. The fixture supplies the
 * folder and swaps the process-wide locale codec for the length of a test.
 */
#include "configfile.h"
#include "conftestfiles.h"
#include "qt_print.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTextStream>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Values = QMap<QString, QString>;

// What a web item must hold after a read. The item's file is not listed here, because it depends
// on the temporary folder; the loop compares it with the path it has just read.
struct ExpectedItem
{
    WebItemKind kind;
    QString group;
    QString key;
    QString value;
    QStringList params;
};

// Every test here works in UTF-8 whatever the locale of the machine running
// it, so that the byte sequences below mean the same everywhere.
class ConfigFileTest : public ::testing::Test
{
protected:
    // The old codec is saved before anything can fail. GoogleTest calls TearDown() even after a
    // fatal failure in SetUp(), so the assertion has to come last or a null codec pointer would be
    // put back.
    void SetUp() override
    {
        previousCodec = QTextCodec::codecForLocale();
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override { QTextCodec::setCodecForLocale(previousCodec); }

    // Returns the path to hand to read(). Loops that use one name again, as the table test does
    // with case.conf, rely on the new bytes replacing the old ones.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        return conftest::writeFile(dir.filePath(name), bytes);
    }

    // Qt owns the codec; the pointer is only kept to be set again and must not be deleted.
    QTextCodec* previousCodec = nullptr;
    // GoogleTest builds a new fixture object for each test, so no test sees another's files; the
    // destructor removes the folder.
    QTemporaryDir dir;
};

// One input and the whole model expected from it. Fields left empty are compared too, so a row
// also proves that nothing extra was found.
struct ReadCase
{
    const char* title;
    QByteArray input;
    // Keyed by group, slash and key. A key before any header has an empty group, so port=80 is
    // stored under "/port", and =5 below [g] under "g/".
    Values values;
    // In file order. Only a key line with an annotation pending gives an item, so most rows expect
    // none.
    QList<ExpectedItem> items;
    QString name;
    // The commands of all blocks in one string, each closed by a line feed: c1 and c2 give
    // "c1\nc2\n".
    QString commands;
};

TEST_F(ConfigFileTest, ReadsLineClassesAnnotationsAndRestartBlocks)
{
    const WebItemKind input = WebItemKind::input;
    const WebItemKind selection = WebItemKind::selection;
    const WebItemKind fileSelection = WebItemKind::fileSelection;

    // The first '=' or blank ends the key and the rest is the value. In "mode = on" that is the
    // blank, so the value is "= on"; in "level=3 # max" it is the '=', and the comment-like tail
    // belongs to the value. Markers are cut out wherever they stand in a block line: "#@cmd c3
    // #@cmd x" leaves "c3  x" with two blanks. An incomplete UTF-8 sequence gives one replacement
    // character for each of its bytes, so E2 82 at the end becomes two.
    const QList<ReadCase> cases = {
        {"empty file", "", {}, {}, "", ""},
        {"header, '=' and blank separators", "[net]\ndhcp=yes\naddress 10.0.0.1\n",
         {{"net/dhcp", "yes"}, {"net/address", "10.0.0.1"}}, {}, "", ""},
        {"key before any header, empty key", "port=80\n[g]\n=5\n",
         {{"/port", "80"}, {"g/", "5"}}, {}, "", ""},
        {"value verbatim after the first separator",
         "mode = on\nlevel=3 # max\nmode2 on\nempty=\nsp \ttab\n",
         {{"/mode", "= on"}, {"/level", "3 # max"}, {"/mode2", "on"}, {"/empty", ""},
          {"/sp", "\ttab"}},
         {}, "", ""},
        {"later duplicate wins", "[g]\nx=1\nx=2\n", {{"g/x", "2"}}, {}, "", ""},
        {"header names are not trimmed", "[ net ]\na=1\n[]\nb=2\n  [x]  \nc=3\n",
         {{" net /a", "1"}, {"/b", "2"}, {"x/c", "3"}}, {}, "", ""},
        {"comments and CR LF", "# a=1\n; b=2\r\n\r\nc=3\r\n  d = 4  \r\n",
         {{"/c", "3"}, {"/d", "= 4"}}, {}, "", ""},
        {"unicode white space trims and separates",
         QString::fromUtf8("\u3000k\u00A0v\u2003\n\u2028[g]\u2029\nx\u0085y\n").toUtf8(),
         {{"/k", "v"}, {"g/x", "y"}}, {}, "", ""},
        {"unclosed bracket: key line with '=' or blank, else ignored",
         "[g]\n[a=b\n[c d\n#@web\n[ef\nk=v\n",
         {{"g/[a", "b"}, {"g/[c", "d"}, {"g/k", "v"}}, {}, "", ""},
        {"selection annotation survives comments and blank lines",
         "#@web selection slow fast\n# speed of the drive\n\nspeed=slow\n",
         {{"/speed", "slow"}}, {{selection, "", "speed", "slow", {"slow", "fast"}}}, "", ""},
        {"header cancels annotation", "#@web selection a b\n[drive]\nspeed=a\n",
         {{"drive/speed", "a"}}, {}, "", ""},
        {"ignored line cancels annotation", "#@web selection a b\nflag\nspeed=a\n",
         {{"/speed", "a"}}, {}, "", ""},
        {"bare marker, marker after blank is a comment",
         "#@web\nk=v\n# @web selection a\nm=n\n", {{"/k", "v"}, {"/m", "n"}},
         {{input, "", "k", "v", {}}}, "", ""},
        {"marker matched as prefix, ';' lead, kinds",
         "[s]\n#@webitem selection a\nk1=a\n;@web   fileselection  /srv  *.conf *.ini\nk2 x\n"
         "#@web float 0 1 0.5\nk3=0.2\n#@web ip\nk4=1.2.3.4\n",
         {{"s/k1", "a"}, {"s/k2", "x"}, {"s/k3", "0.2"}, {"s/k4", "1.2.3.4"}},
         {{selection, "s", "k1", "a", {"a"}},
          {fileSelection, "s", "k2", "x", {"/srv", "*.conf", "*.ini"}},
          {input, "s", "k3", "0.2", {}},
          {input, "s", "k4", "1.2.3.4", {}}},
         "", ""},
        {"second annotation replaces the first, key line consumes it",
         "#@web selection a b\n#@web selection c\nk=c\nm=1\n", {{"/k", "c"}, {"/m", "1"}},
         {{selection, "", "k", "c", {"c"}}}, "", ""},
        {"restart block", "#@restart command begin\n#@name drived\n#@cmd systemctl restart drived\n"
                          "#@cmd sleep 1\n\nk=v\n",
         {{"/k", "v"}}, {}, "drived", "systemctl restart drived\nsleep 1\n"},
        {"empty restart block followed by key line", "#@restart command begin\nk=v\n",
         {{"/k", "v"}}, {}, "", ""},
        {"restart block at end of file", "  ;@restart command begin\n#@name  a #@name b ;@name\n",
         {}, {}, "a  b", ""},
        {"blocks accumulate commands, last name wins, markers outside a block are comments",
         "#@name outside\n#@cmd outside\n#@restart command begin\n#@name one\n#@cmd c1\n"
         "#@cmdc2\n;@cmd ignored\n#@cmd ignored\n[g]\n#@restart command begin\n#@name two\n"
         "#@cmd c3 #@cmd x\n",
         {}, {}, "two", "c1\nc2\nc3  x\n"},
        {"annotation inside a restart block is ignored",
         "#@restart command begin\n#@web selection a\nk=v\n", {{"/k", "v"}}, {}, "", ""},
        {"pending annotation survives a restart block",
         "#@web selection a\n#@restart command begin\n#@cmd x\nk=a\n", {{"/k", "a"}},
         {{selection, "", "k", "a", {"a"}}}, "", "x\n"},
        {"byte order mark and a sequence cut off by the end of the file",
         "\xef\xbb\xbfk=v\nx=a\xe2\x82", {{"/k", "v"}, {"/x", QString("a") + QChar(0xFFFD) + QChar(0xFFFD)}}, {}, "", ""},
        {"only a leading byte order mark is dropped; a cut-off sequence ends with its line",
         "k=v\n\xef\xbb\xbfx=1\na=\xe2\nb=c\n",
         {{"/k", "v"}, {"/" + QString(QChar(0xFEFF)) + "x", "1"}, {"/a", QString(QChar(0xFFFD))}, {"/b", "c"}}, {}, "",
         ""},
        {"restart opener must be the whole line", "#@restart command begin now\n#@cmd x\n",
         {}, {}, "", ""},
    };

    for (const ReadCase& c : cases) {
        // Names the row in failure messages. An ASSERT below returns from the whole test, so the
        // rows after it do not run.
        SCOPED_TRACE(c.title);
        const QString path = writeFile("case.conf", c.input);
        ConfigFile config;
        ASSERT_TRUE(config.read(path));
        EXPECT_EQ(config.values, c.values);
        // QMap::keys() is sorted and lists a key once, so keys() has to return the same order and
        // no duplicates.
        EXPECT_EQ(config.keys(), c.values.keys());
        EXPECT_EQ(config.name, c.name);
        EXPECT_EQ(config.restartCommands, c.commands);
        // Fatal, because the loop below indexes both lists with one counter and at() must stay in
        // range.
        ASSERT_EQ(config.webItems.size(), c.items.size());
        for (int i = 0; i < c.items.size(); ++i) {
            const WebItem& got = config.webItems.at(i);
            const ExpectedItem& want = c.items.at(i);
            EXPECT_EQ(got.kind, want.kind) << "item " << i;
            EXPECT_EQ(got.file, path) << "item " << i;
            EXPECT_EQ(got.group, want.group) << "item " << i;
            EXPECT_EQ(got.key, want.key) << "item " << i;
            EXPECT_EQ(got.value, want.value) << "item " << i;
            EXPECT_EQ(got.params, want.params) << "item " << i;
        }
    }
}

// One object is used throughout, so anything a read leaves over from the one before shows up.
TEST_F(ConfigFileTest, ReadEmptiesTheModelFirstAndFailsOnlyWhenUnopenable)
{
    ConfigFile config;
    // The blank line ends the restart block. Without it the #@web line would count as part of the
    // block and no item would arise.
    ASSERT_TRUE(config.read(writeFile("a.conf", "#@restart command begin\n#@name d\n#@cmd c\n\n"
                                                "#@web\nk=v\n")));
    ASSERT_EQ(config.webItems.size(), 1);

    ASSERT_TRUE(config.read(writeFile("b.conf", "x=1\n")));
    EXPECT_EQ(config.values, (Values{{"/x", "1"}}));
    EXPECT_TRUE(config.webItems.isEmpty());
    EXPECT_TRUE(config.name.isEmpty());
    EXPECT_TRUE(config.restartCommands.isEmpty());

    // Two ways in which opening fails: no such file, and a folder in place of a file.
    for (const QString& path : {dir.filePath("missing.conf"), dir.path()}) {
        SCOPED_TRACE(path.toStdString());
        // The model is filled again before each failing read, otherwise the checks for emptiness
        // would pass without read() having cleared anything. The lone ';' ends the restart block,
        // as the blank line does above.
        ASSERT_TRUE(config.read(writeFile("c.conf", "#@restart command begin\n#@name d\n;\n#@web\nk=v\n")));
        ASSERT_EQ(config.webItems.size(), 1);
        EXPECT_FALSE(config.read(path));
        EXPECT_TRUE(config.values.isEmpty());
        EXPECT_TRUE(config.webItems.isEmpty());
        EXPECT_TRUE(config.name.isEmpty());
        EXPECT_TRUE(config.restartCommands.isEmpty());
    }
}

// Repeats count across separate sections of one name: x and y recur only through the second [g].
// The lines =a and =b share the empty key and give "g/". The x below [h] is another full key and
// is not listed. The second read shows that the set starts empty each time.
TEST_F(ConfigFileTest, RepeatedFullKeysAreListed)
{
    ConfigFile config;
    ASSERT_TRUE(config.read(writeFile("repeat.conf", "[g]\nx=1\nx=2\ny=3\n[h]\nx=4\n[g]\nx=5\ny 6\n=a\n=b\n")));
    EXPECT_EQ(config.repeatedKeys, (QSet<QString>{"g/x", "g/y", "g/"}));
    EXPECT_EQ(config.values.value("g/x"), "5");
    ASSERT_TRUE(config.read(writeFile("single.conf", "[g]\nx=1\n[h]\nx=2\n")));
    EXPECT_TRUE(config.repeatedKeys.isEmpty());
}

TEST_F(ConfigFileTest, UnreadableFileGivesFalse)
{
    const QString path = writeFile("locked.conf", "k=v\n");
    // No permission bits at all, so that even the owner is refused.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions()));
    // Root reads files whatever their permission bits, so as root the file
    // is read as the user nobody (the folder lets nobody in, the file not).
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        // QTemporaryDir makes its folder accessible to the owner only. Opened up like this, the
        // refusal comes from the file's own bits and not from the folder.
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        ASSERT_EQ(::setresuid(65534, 65534, 0), 0); // root comes back through the saved ID
    }
    ConfigFile config;
    // The result is only stored here. A failing ASSERT between the two changes of user would
    // return with the process still running as nobody, which would affect the clean-up and the
    // tests that follow.
    const bool read = config.read(path);
    if (asRoot) {
        ASSERT_EQ(::setresuid(0, 0, 0), 0);
    }
    EXPECT_FALSE(read);
    EXPECT_TRUE(config.values.isEmpty());
}

// The path given is relative, contains ".." and names a link. The item must carry the folder's
// absolute path plus link.conf: the ".." is gone, but the link's target real.conf does not take
// its place.
TEST_F(ConfigFileTest, ItemFileIsAbsoluteWithoutResolvingLinks)
{
    writeFile("real.conf", "#@web\nk=v\n");
    ASSERT_TRUE(QFile::link(dir.filePath("real.conf"), dir.filePath("link.conf")));
    // The system can only walk through sub/.. if sub exists.
    ASSERT_TRUE(QDir(dir.path()).mkpath("sub"));

    // The current folder belongs to the whole process, so it is put back before any result is
    // asserted.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    ConfigFile config;
    const bool ok = config.read("sub/../link.conf");
    QDir::setCurrent(previous);

    ASSERT_TRUE(ok);
    ASSERT_EQ(config.webItems.size(), 1);
    EXPECT_EQ(config.webItems.at(0).file, QDir(dir.path()).absoluteFilePath("link.conf"));
}

TEST_F(ConfigFileTest, BadContentNeverStopsTheReader)
{
    ConfigFile config;

    // NUL and other control bytes are characters like any other.
    QByteArray binary("a\0b=1\n\0\0\0\n[g\0]\nkey=val\0ue\n\x01\x02\x7f", 29);
    // The array is built with its length, since a plain C string would end at the first NUL. The
    // 29 bytes are 6 + 4 + 5 + 11 + 3, line by line; the number has to follow any change of the
    // literal.
    ASSERT_TRUE(config.read(writeFile("binary.conf", binary)));
    EXPECT_EQ(config.values.value("/a" + QString(QChar(0)) + "b"), "1");
    EXPECT_EQ(config.values.value("g" + QString(QChar(0)) + "/key"), "val" + QString(QChar(0)) + "ue");

    // Arbitrary bytes, invalid UTF-8 included.
    QByteArray noise;
    // A fixed seed gives the same bytes in every run, so a failure can be repeated. The unsigned
    // arithmetic wraps by definition, and the top byte of the state is taken.
    quint32 state = 12345;
    for (int i = 0; i < 200000; ++i) {
        state = state * 1103515245u + 12345u;
        noise.append(char(state >> 24));
    }
    EXPECT_TRUE(config.read(writeFile("noise.conf", noise)));

    // Bytes that are not valid in the encoding become replacement characters;
    // the lines around them are unaffected.
    ASSERT_TRUE(config.read(writeFile("latin1.conf", "name=M\xfcller\n\xff\xfe\n[g]\nx=1\n")));
    // The byte FC alone is not valid UTF-8 and becomes one character, so the length of the name
    // stays the same.
    EXPECT_EQ(config.values.value("/name"), QString("M") + QChar(0xFFFD) + "ller");
    EXPECT_EQ(config.values.value("g/x"), "1");

    // Lines of 100,000 characters.
    const QByteArray longText(100000, 'x');
    ASSERT_TRUE(config.read(writeFile("long.conf", "k=" + longText + "\n" + longText + "\n[" + longText +
                                                       "]\n" + longText + " v\n")));
    // Compared inside EXPECT_TRUE so that a failure does not print 100,000 characters.
    EXPECT_TRUE(config.values.value("/k") == QString::fromLatin1(longText));
    EXPECT_EQ(config.values.value(QString::fromLatin1(longText) + "/" + QString::fromLatin1(longText)), "v");
    // Just the k line and the last line count. The long line between them has no separator and is
    // ignored.
    EXPECT_EQ(config.values.size(), 2);
}

// One rewrite: the source, the replacements offered, and both the bytes and the result that must
// come out.
struct RewriteCase
{
    const char* title;
    QByteArray input;
    // A key that is absent keeps its line; a key with an empty string has its value replaced by
    // nothing. The two must not be mixed up.
    Values replacements;
    QByteArray output;
    // The values a reader would find in the output, so with a repeated key the last line decides.
    Values expected;
    // Tells whether a line was replaced, not whether the text differs: a=1 replaced with 1 still
    // counts.
    bool replacedAny;
};

// The output must be empty on entry. A QBuffer opened with WriteOnly alone writes from the start
// without cutting the array, so the tail of longer old content would remain. The input is copied
// because QBuffer wants a pointer to a non-const array.
RewriteResult rewriteBytes(const QByteArray& input, const RewriteDecision& decide, QByteArray& output)
{
    QByteArray source = input;
    QBuffer sourceBuffer(&source);
    sourceBuffer.open(QIODevice::ReadOnly);
    QBuffer destinationBuffer(&output);
    destinationBuffer.open(QIODevice::WriteOnly);
    return rewriteValues(sourceBuffer, destinationBuffer, decide);
}

TEST_F(ConfigFileTest, RewriteReplacesChosenValuesAndKeepsEverythingElse)
{
    // A replaced line is built anew from key, separator and value, and always ends with a line
    // feed: "  a=1  " becomes "a=1\n". With "k = on" the separator is the blank, so the value "=
    // on" goes and "k off" results. An empty value cannot keep a blank separator: "mode " would be
    // trimmed to "mode" on reading and ignored as a line without separator, hence "mode=". CR LF
    // turns into LF even in unchanged lines, but a last CR with no LF after it stays.
    const QList<RewriteCase> cases = {
        {"empty source", "", {{"/a", "1"}}, "", {}, false},
        {"replaced last line ends with LF", "a=1\nb=2\n", {{"/b", "3"}}, "a=1\nb=3\n",
         {{"/a", "1"}, {"/b", "3"}}, true},
        {"unchanged lines keep their line feed", "a=1\nb=2\n", {}, "a=1\nb=2\n", {{"/a", "1"}, {"/b", "2"}}, false},
        {"a last line without line feed stays so", "a=1\nb=2", {}, "a=1\nb=2", {{"/a", "1"}, {"/b", "2"}}, false},
        {"replacement equal to the value still rewrites the line", "  a=1  ", {{"/a", "1"}}, "a=1\n",
         {{"/a", "1"}}, true},
        {"replaced line loses its indentation", "  a=1\n", {{"/a", "5"}}, "a=5\n", {{"/a", "5"}}, true},
        {"value with slashes", "path=/data/path1", {{"/path", "/x"}}, "path=/x\n", {{"/path", "/x"}}, true},
        {"CR LF becomes LF", "a=1\r\nb=2\r\nc=3\r", {{"/a", "9"}}, "a=9\nb=2\nc=3\r",
         {{"/a", "9"}, {"/b", "2"}, {"/c", "3"}}, true},
        {"separator character kept, untouched lines verbatim",
         "[g]\n  # c \n\tk\tv  \nflag\n  [h]  \nk = on\n",
         {{"g/k", "w"}, {"h/k", "off"}}, "[g]\n  # c \nk\tw\nflag\n  [h]  \nk off\n",
         {{"g/k", "w"}, {"h/k", "off"}}, true},
        {"trailing blank line", "a=1\n\n", {}, "a=1\n\n", {{"/a", "1"}}, false},
        {"later duplicate is the expected value", "[g]\nx=1\nx=2\n", {}, "[g]\nx=1\nx=2\n",
         {{"g/x", "2"}}, false},
        {"duplicate with replacement", "x=1\nx=2\n", {{"/x", "7"}}, "x=7\nx=7\n", {{"/x", "7"}}, true},
        {"annotations and restart blocks are comments",
         "#@restart command begin\n#@cmd x=1\nk=v\n#@web selection a\n[ g ]\nk=v",
         {{"/k", "n"}, {" g /k", "m"}},
         "#@restart command begin\n#@cmd x=1\nk=n\n#@web selection a\n[ g ]\nk=m\n",
         {{"/k", "n"}, {" g /k", "m"}}, true},
        {"non-ASCII text kept", "# Grüße\nname=Zoë\n", {{"/name", "Chloë"}}, "# Grüße\nname=Chloë\n",
         {{"/name", "Chloë"}}, true},
        {"bytes that are not UTF-8 are kept in unchanged lines",
         "# f\xfcr\r\nk=1\n\xff\xfe\nname=caf\xe9\nx=\xe2\x82", {{"/k", "2"}},
         "# f\xfcr\nk=2\n\xff\xfe\nname=caf\xe9\nx=\xe2\x82",
         {{"/k", "2"}, {"/name", QString("caf") + QChar(0xFFFD)}, {"/x", QString(2, QChar(0xFFFD))}}, true},
        {"an empty value after a blank separator is written with '='",
         "mode on\nk\xe3\x80\x80v\nlevel=3\nother off\n",
         {{"/mode", ""}, {"/k", ""}, {"/level", ""}, {"/other", "on"}},
         "mode=\nk=\nlevel=\nother on\n", {{"/mode", ""}, {"/k", ""}, {"/level", ""}, {"/other", "on"}}, true},
    };

    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.title);
        QByteArray output;
        const RewriteResult result = rewriteBytes(
            c.input,
            [&](const QString& fullKey, const QString&) -> std::optional<QString> {
                // Tested with contains() first, since value() gives an empty string for a missing
                // key and that would blank the line instead of keeping it.
                if (c.replacements.contains(fullKey)) {
                    return c.replacements.value(fullKey);
                }
                return std::nullopt;
            },
            output);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(result.expected, c.expected);
        EXPECT_EQ(result.replacedAny, c.replacedAny);
    }
}

// The callback sees key lines only, in file order, with the value already trimmed: " a = b " asks
// for "/a" with "= b". The annotation, the header and the line flag cause no call.
TEST_F(ConfigFileTest, RewriteAsksForEveryKeyLineWithItsValue)
{
    QList<QPair<QString, QString>> asked;
    QByteArray output;
    rewriteBytes("#@web\n a = b \nflag\n[g]\n=5\nmode on\n",
                 [&](const QString& fullKey, const QString& value) -> std::optional<QString> {
                     asked.append({fullKey, value});
                     return std::nullopt;
                 },
                 output);
    const QList<QPair<QString, QString>> want = {{"/a", "= b"}, {"g/", "5"}, {"g/mode", "on"}};
    EXPECT_EQ(asked, want);
}

TEST_F(ConfigFileTest, RewriteCopiesBadContentAndLongLines)
{
    const QByteArray longText(100000, 'y');
    // The length is given because of the NUL inside: 7 bytes for the first line and 3 for the
    // second.
    const QByteArray binary("n\0ul=1\n\x01\x02\n", 10);
    const QByteArray input = binary + "k=" + longText + "\n" + longText + "\n";

    QByteArray output;
    RewriteResult result = rewriteBytes(input, [](const QString&, const QString&) { return std::nullopt; }, output);
    EXPECT_TRUE(output == input);
    EXPECT_TRUE(result.expected.value("/k") == QString::fromLatin1(longText));

    // The last argument empties output before it is used again. This result has 100,019 bytes and
    // the previous one 200,014, so the old tail would otherwise still follow the new text.
    result = rewriteBytes(input,
                          [](const QString& fullKey, const QString&) -> std::optional<QString> {
                              if (fullKey == "/k") {
                                  return QString("short");
                              }
                              return std::nullopt;
                          },
                          output = QByteArray());
    EXPECT_TRUE(output == binary + "k=short\n" + longText + "\n");
    EXPECT_TRUE(result.replacedAny);
}

TEST_F(ConfigFileTest, LineEndsAcrossReadBlocksAreFound)
{
    // Lines around 16 Ki characters put the CR and the LF of one line end
    // on either side of a block the text is read in.
    for (int length = 16370; length <= 16390; ++length) {
        SCOPED_TRACE(length);
        // The text is exactly length characters long, so the CR has index length and the LF the
        // next one. With blocks of 16,384 characters, a length of 16383 makes the CR the last
        // character of one block and the LF the first of the next.
        const QByteArray first = "k=" + QByteArray(length - 2, 'x');
        QByteArray output;
        const RewriteResult result = rewriteBytes(
            first + "\r\nb=2\r\n", [](const QString&, const QString&) { return std::nullopt; }, output);
        // Had the pair been missed, the CR would still be in the output. Only the size is printed
        // on failure, not the long text.
        EXPECT_TRUE(output == first + "\nb=2\n") << "output size " << output.size();
        // Shows that the second line begins right after the pair, and the next check that the
        // first lost or gained no character at the border.
        EXPECT_EQ(result.expected.value("/b"), "2");
        EXPECT_EQ(result.expected.value("/k").size(), length - 2);
    }
}

} // namespace
