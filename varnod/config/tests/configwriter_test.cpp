#include "configwriter.h"
#include "configtree.h"

#include "configtestsupport.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include "qt_print.h"

#include <thread>
#include <vector>

using namespace configtest;

namespace {

const QByteArray driveConf =
    "#@restart command begin\n"
    "#@name drived\n"
    "\n"
    "#@web\n"
    "port=80\n"
    "[motor]\n"
    "#@web selection slow fast\n"
    "speed=slow\n"
    "# not offered on the page\n"
    "limit=3\n";

const QByteArray laserConf =
    "#@restart command begin\n"
    "#@name drived\n"
    "[laser]\n"
    "#@web\n"
    "range=4\n";

class WriteConfigDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        configPath = dir.path();
        drive = dir.filePath("drive.conf");
        laser = dir.filePath("laser.conf");
        writeFile(drive, driveConf);
        writeFile(laser, laserConf);
    }

    // The tree as the front end sends it back after an edit of the values.
    QByteArray editedTree(const QMap<QString, QString>& driveValues,
                          const QMap<QString, QString>& laserValues = {}) const
    {
        QJsonDocument tree = QJsonDocument::fromJson(createConfigData(configPath));
        QJsonArray files = tree.array();
        for (int f = 0; f < files.size(); ++f) {
            QJsonObject file = files[f].toObject();
            const auto& values = file["name"].toString() == drive ? driveValues : laserValues;
            file["_children"] = edit(file["_children"].toArray(), values);
            files[f] = file;
        }
        return QJsonDocument(files).toJson();
    }

    static QJsonArray edit(QJsonArray nodes, const QMap<QString, QString>& values)
    {
        for (int i = 0; i < nodes.size(); ++i) {
            QJsonObject node = nodes[i].toObject();
            if (node.contains("value")) {
                const QString key = node["group"].toString() + "/" + node["name"].toString();
                if (values.contains(key)) {
                    node["value"] = values[key];
                }
            } else {
                node["_children"] = edit(node["_children"].toArray(), values);
            }
            nodes[i] = node;
        }
        return nodes;
    }

    QString configPath; // General/configpath
    QTemporaryDir dir;
    QString drive;
    QString laser;
    QByteArray reply;
};

QStringList daemonsOf(const QByteArray& reply)
{
    QStringList names;
    for (const QJsonValue& v : QJsonDocument::fromJson(reply).object()["daemons"].toArray()) {
        names.append(v.toString());
    }
    return names;
}

TEST_F(WriteConfigDataTest, ChangedValueRewritesTheFileAndNamesItsDaemon)
{
    ASSERT_TRUE(writeConfigData(editedTree({{"motor/speed", "fast"}}), reply, configPath));
    EXPECT_EQ(reply, QByteArray("{\n    \"daemons\": [\n        \"drived\"\n    ]\n}\n"));
    QByteArray expected = driveConf;
    expected.replace("speed=slow\n", "speed=fast\n");
    EXPECT_EQ(readFile(drive), expected);
    EXPECT_EQ(readFile(drive + ".bak"), driveConf);
    EXPECT_EQ(readFile(laser), laserConf);
    EXPECT_FALSE(QFileInfo::exists(laser + ".bak"));
}

TEST_F(WriteConfigDataTest, TwoChangedFilesNameTheirDaemonTwiceInPathOrder)
{
    ASSERT_TRUE(writeConfigData(editedTree({{"/port", "8080"}}, {{"laser/range", "6"}}), reply, configPath));
    EXPECT_EQ(daemonsOf(reply), QStringList({"drived", "drived"}));
    EXPECT_TRUE(readFile(drive).contains("\nport=8080\n"));
    EXPECT_TRUE(readFile(laser).endsWith("\nrange=6\n"));
}

TEST_F(WriteConfigDataTest, BodiesThatChangeNothingTouchNothing)
{
    struct Case {
        const char* what;
        QByteArray body;
    };
    const Case cases[] = {
        {"object", "{\"name\": \"x\", \"_children\": []}"},
        {"unchanged tree", editedTree({})},
        {"empty array", "[]"},
        {"scalars in the array", "[1, \"x\", null]"},
        {"missing file", "[{\"file\": \"" + dir.filePath("absent.conf").toUtf8()
                             + "\", \"group\": \"\", \"name\": \"port\", \"value\": \"1\"}]"},
        {"item without name",
         "[{\"file\": \"" + drive.toUtf8() + "\", \"group\": \"motor\", \"value\": \"1\"}]"},
    };
    for (const Case& c : cases) {
        reply.clear();
        EXPECT_TRUE(writeConfigData(c.body, reply, configPath)) << c.what;
        EXPECT_TRUE(reply.isEmpty()) << c.what;
        EXPECT_EQ(readFile(drive), driveConf) << c.what;
        EXPECT_EQ(entries(dir.path()), QStringList({"drive.conf", "laser.conf"})) << c.what;
    }
}

TEST_F(WriteConfigDataTest, KeyThatIsNotOfferedLeavesItsWholeFileAlone)
{
    const auto item = [this](const QString& file, const QString& group, const QString& name, const QString& value) {
        return QJsonObject{{"file", file}, {"group", group}, {"name", name}, {"value", value}};
    };
    struct Case
    {
        const char* what;
        QJsonArray items;
        QString refused;
    };
    const Case cases[] = {
        {"a key without annotation", {item(drive, "motor", "limit", "1")}, "motor/limit"},
        {"the same value for it", {item(drive, "motor", "limit", "3")}, "motor/limit"},
        {"beside an offered key",
         {item(drive, "motor", "speed", "fast"), item(drive, "", "port", "81"), item(drive, "motor", "limit", "1")},
         "motor/limit"},
        {"a key the file does not have", {item(drive, "motor", "speed", "fast"), item(drive, "motor", "x", "1")},
         "motor/x"},
        {"a key named like an offered one in another group", {item(drive, "", "speed", "fast")}, "/speed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(0);
        QJsonArray items = c.items;
        items.append(item(laser, "laser", "range", "6"));
        reply.clear();
        writeFile(laser, laserConf);
        ASSERT_TRUE(writeConfigData(QJsonDocument(items).toJson(), reply, configPath));

        const QJsonObject answer = QJsonDocument::fromJson(reply).object();
        EXPECT_EQ(answer["success"], QJsonValue(false)) << reply.toStdString();
        const QString message = answer["message"].toString();
        EXPECT_EQ(message, "Error: writeConfigData - " + drive + " was not changed: " + c.refused
                               + " is not offered for editing")
            << message.toStdString();
        EXPECT_TRUE(log.text().contains(" | " + message)) << log.text().toStdString();
        EXPECT_EQ(readFile(drive), driveConf);
        EXPECT_FALSE(QFileInfo::exists(drive + ".bak"));
        // The other file of the request is written all the same.
        EXPECT_EQ(daemonsOf(reply), QStringList({"drived"}));
        EXPECT_TRUE(readFile(laser).endsWith("\nrange=6\n"));
    }
}

TEST_F(WriteConfigDataTest, KeyOnSeveralLinesIsLoggedAtLevelOne)
{
    const QByteArray repeated = "[g]\n#@web\ninclude a.conf\ninclude b.conf\n";
    const QString path = dir.filePath("include.conf");
    const QByteArray body = "[{\"file\": \"" + path.toUtf8() + "\", \"group\": \"g\", \"name\": \"include\", \"value\": \"c.conf\"}]";
    for (int verbosity : {0, 1}) {
        writeFile(path, repeated);
        LogCapture log(verbosity);
        reply.clear();
        ASSERT_TRUE(writeConfigData(body, reply, configPath));
        EXPECT_TRUE(reply.contains("g/include occurs on more than one line and was not changed")) << reply.toStdString();
        EXPECT_EQ(readFile(path), repeated);
        EXPECT_EQ(log.text().contains(path + " : g/include occurs on more than one line and is left as it is"),
                  verbosity == 1)
            << verbosity << log.text().toStdString();
    }
}

// A value with a line break is refused, and the log shows it escaped: the
// client cannot write a line of the log.
TEST_F(WriteConfigDataTest, AValueWithALineBreakCannotForgeALogLine)
{
    LogCapture log(3);
    ASSERT_TRUE(writeConfigData(editedTree({{"motor/speed", "fast\n12:00:00.000 | Logged in as admin"}}), reply, configPath));
    EXPECT_EQ(readFile(drive), driveConf);
    const QString text = log.text();
    EXPECT_TRUE(text.contains("\\n12:00:00.000 | Logged in as admin")) << text.toStdString();
    for (const QString& line : text.split('\n')) {
        EXPECT_FALSE(line.startsWith("12:00:00.000")) << line.toStdString();
    }
}

// A value with a control character is refused: the reply says so and names
// the file, which keeps its bytes; the other files of the request are written.
TEST_F(WriteConfigDataTest, ValueWithAControlCharacterLeavesItsFileAndSaysSo)
{
    for (const QString& value : {QString("80\nspeed=fast"), QString("80\rlimit=9"), QString("80") + QChar(0)}) {
        SCOPED_TRACE(value.toStdString());
        writeFile(laser, laserConf);
        reply.clear();
        ASSERT_TRUE(writeConfigData(editedTree({{"/port", value}}, {{"laser/range", "6"}}), reply, configPath));
        const QJsonObject answer = QJsonDocument::fromJson(reply).object();
        EXPECT_EQ(answer["success"], QJsonValue(false)) << reply.toStdString();
        EXPECT_EQ(answer["message"].toString(),
                  "Error: writeConfigData - " + drive
                      + " was not changed: the new value of /port holds a control character (such as a line break)");
        EXPECT_EQ(readFile(drive), driveConf);
        EXPECT_FALSE(QFileInfo::exists(drive + ".bak"));
        EXPECT_EQ(daemonsOf(reply), QStringList({"drived"}));
        EXPECT_TRUE(readFile(laser).endsWith("\nrange=6\n"));
    }
}

TEST_F(WriteConfigDataTest, BodyThatIsNotJsonFails)
{
    LogCapture log;
    EXPECT_FALSE(writeConfigData("[{\"value\": ", reply, configPath));
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_EQ(readFile(drive), driveConf);
    EXPECT_TRUE(log.text().contains("Error writeConfigData: [{\"value\": ")) << log.text().toStdString();
}

TEST_F(WriteConfigDataTest, ValueThatIsNotAStringIsWrittenAsEmptyText)
{
    const QByteArray body = "[{\"_children\": [{\"file\": \"" + drive.toUtf8()
                            + "\", \"group\": \"\", \"name\": \"port\", \"value\": 5}]}]";
    ASSERT_TRUE(writeConfigData(body, reply, configPath));
    EXPECT_EQ(daemonsOf(reply), QStringList({"drived"}));
    EXPECT_TRUE(readFile(drive).contains("\nport=\n"));
}

TEST_F(WriteConfigDataTest, FilesOutsideTheConfigurationDirectoryAreRefused)
{
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath("drive.conf");
    writeFile(outside, driveConf);
    const QString hidden = dir.filePath(".drive.conf");
    writeFile(hidden, driveConf);

    LogCapture log;
    for (const QString& file : {outside, hidden, dir.path() + "/../" + QFileInfo(elsewhere.path()).fileName() + "/drive.conf"}) {
        const QByteArray body = "[{\"file\": \"" + file.toUtf8()
                                + "\", \"group\": \"motor\", \"name\": \"speed\", \"value\": \"fast\"}]";
        reply.clear();
        EXPECT_TRUE(writeConfigData(body, reply, configPath)) << file.toStdString();
        EXPECT_TRUE(reply.isEmpty()) << file.toStdString();
        EXPECT_TRUE(log.text().contains("Error: writeConfigData - " + file + " is not a configuration file in "))
            << log.text().toStdString();
    }
    EXPECT_EQ(readFile(outside), driveConf);
    EXPECT_EQ(readFile(hidden), driveConf);
}

TEST_F(WriteConfigDataTest, LaterNodeForTheSameKeyWins)
{
    PerFileValues values;
    const QJsonObject tree{
        {"name", drive},
        {"_children",
         QJsonArray{QJsonObject{{"file", drive}, {"group", ""}, {"name", "port"}, {"value", "1"}},
                    QJsonObject{{"name", "motor"},
                                {"_children",
                                 QJsonArray{QJsonObject{{"file", drive}, {"group", "motor"}, {"name", "speed"}, {"value", "fast"}},
                                            QJsonObject{{"file", laser}, {"group", "motor"}, {"name", "speed"}, {"value", true}}}}},
                    QJsonObject{{"file", drive}, {"group", ""}, {"name", "port"}, {"value", "2"}},
                    QJsonObject{{"name", "no children"}, {"_children", "x"}}}}};
    collectTreeValues(tree, values);
    EXPECT_EQ(values.keys(), QStringList({drive, laser}));
    EXPECT_EQ(values[drive], (QMap<QString, QString>{{"/port", "2"}, {"motor/speed", "fast"}}));
    EXPECT_EQ(values[laser], (QMap<QString, QString>{{"motor/speed", ""}}));
}

TEST_F(WriteConfigDataTest, ConcurrentWritesOfOneFileAreSerialised)
{
    const int writers = 8;
    std::vector<QByteArray> replies(writers);
    std::vector<std::thread> threads;
    std::vector<QByteArray> bodies;
    for (int i = 0; i < writers; ++i) {
        bodies.push_back(editedTree({{"motor/speed", QString("value%1").arg(i)}}));
    }
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, i] { writeConfigData(bodies[i], replies[i], configPath); });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Every write changed the value left by the one before it.
    for (int i = 0; i < writers; ++i) {
        EXPECT_EQ(daemonsOf(replies[i]), QStringList({"drived"})) << i;
    }
    EXPECT_TRUE(QString::fromUtf8(readFile(drive)).contains(QRegularExpression("\nspeed=value\\d\n")));
    EXPECT_EQ(entries(dir.path()), QStringList({"drive.conf", "drive.conf.bak", "laser.conf"}));
}

} // namespace
