#include "configfilewriter.h"

#include "configtestsupport.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include "qt_print.h"


using namespace configtest;

namespace {

const QByteArray driveConf =
    "# drive settings\n"
    "#@restart command begin\n"
    "#@name drived\n"
    "#@cmd systemctl restart drived\n"
    "#@cmd sleep 1\n"
    "\n"
    "  ; indented comment with trailing blanks   \n"
    "[motor]\n"
    "#@web selection slow fast\n"
    "speed=slow\n"
    "\tlimit = 3   \n"
    "junk\n"
    "[net]\n"
    "address 10.0.0.1";

class ConfigFileWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("drive.conf");
        writeFile(path, driveConf);
    }

    bool write(const QMap<QString, QString>& values)
    {
        const ConfigFileWrite result = writeConfigFile(path, values);
        restartCommands = result.restartCommands;
        name = result.name;
        return result.ok;
    }

    QTemporaryDir dir;
    QString path;
    QString restartCommands;
    QString name;
};

TEST_F(ConfigFileWriterTest, ChangedValueIsInstalledWithBackupOfThePreviousBytes)
{
    LogCapture log;
    ASSERT_TRUE(write({{"motor/speed", "fast"}, {"net/address", "10.0.0.1"}, {"motor/absent", "1"}}));

    QByteArray expected = driveConf;
    expected.replace("speed=slow\n", "speed=fast\n");
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(readFile(path + ".bak"), driveConf);
    EXPECT_EQ(name, QString("drived"));
    EXPECT_EQ(restartCommands, QString("systemctl restart drived\nsleep 1\n"));
    EXPECT_EQ(entries(dir.path()), QStringList({"drive.conf", "drive.conf.bak"}));

    const QString text = log.text();
    EXPECT_TRUE(text.contains(path + " : motor/speed changed from slow -> fast")) << text.toStdString();
    EXPECT_TRUE(text.contains("Keys match between old and new version of " + path)) << text.toStdString();
}

TEST_F(ConfigFileWriterTest, ReplacedValueKeepsTheRestOfTheFileAndItsLastLine)
{
    ASSERT_TRUE(write({{"net/address", "10.0.0.2"}, {"motor/limit", "4"}}));
    QByteArray expected = driveConf;
    expected.replace("\tlimit = 3   \n", "limit 4\n");
    expected.replace("address 10.0.0.1", "address 10.0.0.2\n");
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(ConfigFileWriterTest, NothingToChangeTouchesNothing)
{
    const QMap<QString, QString> cases[] = {
        {},
        {{"motor/speed", "slow"}, {"net/address", "10.0.0.1"}},
        {{"motor/unknown", "x"}, {"speed", "fast"}, {"/speed", "fast"}},
    };
    const QDateTime modified = QFileInfo(path).lastModified();
    for (const auto& values : cases) {
        name = "stale";
        restartCommands = "stale";
        EXPECT_TRUE(write(values));
        EXPECT_TRUE(name.isEmpty());
        EXPECT_TRUE(restartCommands.isEmpty());
        EXPECT_EQ(readFile(path), driveConf);
        EXPECT_EQ(QFileInfo(path).lastModified(), modified);
        EXPECT_EQ(entries(dir.path()), QStringList({"drive.conf"}));
    }
}

TEST_F(ConfigFileWriterTest, UnchangedLinesKeepTheirBytesAndAnEmptyValueKeepsItsKey)
{
    // Files in a UTF-8 locale that still hold Latin-1 text from older tools.
    QTextCodec* const previous = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    const QByteArray latin1 = "# f\xfcr den Antrieb\n[motor]\nspeed=slow\nmode on\nlabel caf\xe9\n";
    writeFile(path, latin1);

    EXPECT_TRUE(write({{"motor/speed", "fast"}}));
    EXPECT_EQ(readFile(path), QByteArray(latin1).replace("speed=slow", "speed=fast"));

    // "mode " would read back as a line without key.
    EXPECT_TRUE(write({{"motor/mode", ""}}));
    EXPECT_EQ(readFile(path), "# f\xfcr den Antrieb\n[motor]\nspeed=fast\nmode=\nlabel caf\xe9\n");
    QTextCodec::setCodecForLocale(previous);
}

TEST_F(ConfigFileWriterTest, ValueThatSmugglesAKeyLineIsRefused)
{
    LogCapture log;
    EXPECT_FALSE(write({{"motor/speed", "a\nb=c"}}));
    EXPECT_EQ(readFile(path), driveConf);
    EXPECT_TRUE(name.isEmpty());
    EXPECT_EQ(entries(dir.path()), QStringList({"drive.conf"}));
    const QString text = log.text();
    EXPECT_TRUE(text.contains("Error: writeConfigFile - " + path
                              + " : the new value of motor/speed holds a control character"))
        << text.toStdString();

    // A line feed followed by a word alone would add an ignored line: refused too.
    EXPECT_FALSE(write({{"motor/speed", "a\nword"}}));
    EXPECT_EQ(readFile(path), driveConf);
}

// A value must stay one value on its own line. A key that the file has on a
// line before the changed one takes the later line's value, so a second line
// of that key would change it while the key names stay the same; other
// readers may end lines at a CR, and a NUL or escape sequence has no place in
// a value. Such values are refused and the file keeps its bytes; a tab is
// plain text.
TEST_F(ConfigFileWriterTest, ValueWithAControlCharacterIsRefusedAndTheFileKeepsItsBytes)
{
    const QByteArray tesselConf = "[Tessel]\npath=/usr/bin/tessel\n#@web\nlevel=1\n";
    path = dir.filePath("varnod.conf");
    const struct
    {
        const char* what;
        QString value;
    } cases[] = {
        {"line feed", "2\npath=/bin/sh"},
        {"CR LF", "2\r\npath=/bin/sh"},
        {"CR", "2\rpath=/bin/sh"},
        {"NUL", QString("2") + QChar(0) + "path=/bin/sh"},
        {"escape", "2\x1b[2J"},
        {"delete", "2\x7f"},
        {"C1 next line", QString("2") + QChar(0x85) + "path=/bin/sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, tesselConf);
        const ConfigFileWrite result = writeConfigFile(path, {{"Tessel/level", c.value}});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "the new value of Tessel/level holds a control character (such as a line break)");
        EXPECT_EQ(readFile(path), tesselConf);
        EXPECT_EQ(entries(dir.path()), QStringList({"drive.conf", "varnod.conf"}));
    }

    EXPECT_TRUE(writeConfigFile(path, {{"Tessel/level", "2\t3"}}).ok);
    EXPECT_EQ(readFile(path), "[Tessel]\npath=/usr/bin/tessel\n#@web\nlevel=2\t3\n");
}

// The copy may differ from the file only in the changed values, each of
// which must read back as written: a value that loses its trailing blanks on
// reading would change without anyone having chosen that value.
TEST_F(ConfigFileWriterTest, ValueThatDoesNotReadBackAsWrittenIsRefused)
{
    for (const QString& value : {QString("fast "), QString("fast") + QChar(0x2003)}) {
        SCOPED_TRACE(value.toStdString());
        LogCapture log;
        const ConfigFileWrite result = writeConfigFile(path, {{"motor/speed", value}});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "its new version would differ in more than the new values (line 10)");
        EXPECT_EQ(readFile(path), driveConf);
        EXPECT_EQ(entries(dir.path()), QStringList({"drive.conf"}));
        EXPECT_TRUE(log.text().contains(" differs from " + path + " in more than a new value"))
            << log.text().toStdString();
    }
    // Blanks at the start of a value belong to it.
    ASSERT_TRUE(write({{"motor/speed", "  fast"}}));
    EXPECT_TRUE(readFile(path).contains("\nspeed=  fast\n"));
}

TEST_F(ConfigFileWriterTest, ScratchFilesOfAKilledWriterAreRemoved)
{
    const QString stale = dir.filePath(".drive.conf.Ab12Cd.scratch");
    const QString foreign = dir.filePath(".other.conf.Ab12Cd.scratch");
    writeFile(stale, "half");
    writeFile(foreign, "half");
    ASSERT_TRUE(write({{"motor/speed", "fast"}}));
    EXPECT_EQ(entries(dir.path()),
              QStringList({".other.conf.Ab12Cd.scratch", "drive.conf", "drive.conf.bak"}));
}

TEST_F(ConfigFileWriterTest, FileNamesWithOddCharactersAreRewrittenInPlace)
{
    path = dir.filePath("my drive [1].conf");
    writeFile(path, driveConf);
    ASSERT_TRUE(write({{"motor/speed", "fast"}}));
    EXPECT_EQ(readFile(path + ".bak"), driveConf);
    EXPECT_TRUE(readFile(path).contains("speed=fast\n"));
    EXPECT_EQ(entries(dir.path()), QStringList({"drive.conf", "my drive [1].conf", "my drive [1].conf.bak"}));
}

} // namespace
