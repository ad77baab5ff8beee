#include "configtree.h"
#include "options.h"

#include "configtestsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include "qt_print.h"

using namespace configtest;

namespace {

class ConfigTreeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        configDir = root.filePath("kestro");
        selectDir = root.filePath("modules");
        QDir().mkpath(configDir);
        QDir().mkpath(selectDir);
        configPath = configDir;
    }

    QString conf(const QString& name) const { return configDir + "/" + name; }

    QString configPath; // General/configpath
    QTemporaryDir root;
    QString configDir;
    QString selectDir;
};

QJsonObject item(int id, const QString& file, const QString& group, const QString& name,
                 const QString& value, const QString& type)
{
    return QJsonObject{{"id", id},       {"file", file},   {"group", group},
                       {"name", name},   {"value", value}, {"type", type}};
}

QJsonObject select(QJsonObject node, const QStringList& params)
{
    node["params"] = QJsonArray::fromStringList(params);
    return node;
}

QJsonObject group(const QString& name, const QJsonArray& children)
{
    return QJsonObject{{"name", name}, {"_children", children}};
}

TEST_F(ConfigTreeTest, ListsAnnotatedValuesOfEveryFileInCaseInsensitiveOrder)
{
    for (const char* name : {"libx.so", "LIBY.SO", "libz.a", "lib1.a", "readme.txt", ".hidden.so"}) {
        writeFile(selectDir + "/" + name, "x");
    }
    QDir().mkpath(selectDir + "/sub.so");

    writeFile(conf("a.conf"),
              "#@restart command begin\n"
              "#@name drived\n"
              "#@cmd systemctl restart drived\n"
              "\n"
              "#@web selection slow fast\n"
              "# speed of the drive\n"
              "speed=slow\n"
              "plain=1\n"
              "[net]\n"
              "#@web\n"
              "address 10.0.0.1\n"
              "[drive]\n"
              "#@web fileselection " + selectDir.toUtf8() + " *.SO lib?.a\n"
              "module=libx.so\n"
              "#@web selection\n"
              "mode=auto\n");
    writeFile(conf("B.conf"), "[x]\n#@web int\nlevel=3\n");
    writeFile(conf("c.CONF"),
              "#@web fileselection /nonexistent/kestro/dir *\n"
              "f=1\n"
              "#@web fileselection\n"
              "g=2\n"
              "#@web fileselection " + selectDir.toUtf8() + "\n"
              "h=3\n");
    // Visited but without annotated keys, or not configuration files at all.
    writeFile(conf("plain.conf"), "a=1\n");
    writeFile(conf("cancelled.conf"), "#@web selection a b\n[drive]\nspeed=a\n");
    writeFile(conf(".hidden.conf"), "#@web\nk=v\n");
    writeFile(conf("notes.txt"), "#@web\nk=v\n");
    QDir().mkpath(conf("dir.conf"));

    LogCapture log;
    const QByteArray text = createConfigData(configPath);

    const QString a = conf("a.conf");
    const QString b = conf("B.conf");
    const QString c = conf("c.CONF");
    const QJsonArray expected{
        QJsonObject{{"name", a},
                    {"_children",
                     QJsonArray{select(item(1, a, "", "speed", "slow", "select"), {"slow", "fast"}),
                                group("drive", {select(item(3, a, "drive", "module", "libx.so", "select"),
                                                       {"lib1.a", "libx.so", "LIBY.SO", "libz.a"}),
                                                select(item(4, a, "drive", "mode", "auto", "select"), {})}),
                                group("net", {item(2, a, "net", "address", "10.0.0.1", "input")})}}},
        QJsonObject{{"name", b}, {"_children", QJsonArray{group("x", {item(5, b, "x", "level", "3", "input")})}}},
        QJsonObject{{"name", c},
                    {"_children",
                     QJsonArray{select(item(6, c, "", "f", "1", "select"), {}),
                                select(item(7, c, "", "g", "2", "select"), {}),
                                select(item(8, c, "", "h", "3", "select"),
                                       {"lib1.a", "libx.so", "LIBY.SO", "libz.a", "readme.txt"})}}},
    };
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << text.toStdString();
    EXPECT_EQ(document.array(), expected) << text.toStdString();
    EXPECT_TRUE(text.startsWith("[\n    {\n        \"_children\": [\n")) << text.toStdString();

    const QString logText = log.text();
    EXPECT_TRUE(logText.contains("createConfigData for " + conf("plain.conf"))) << logText.toStdString();
    EXPECT_TRUE(logText.contains("createConfigData for " + conf("cancelled.conf"))) << logText.toStdString();
    EXPECT_FALSE(logText.contains("notes.txt")) << logText.toStdString();
    EXPECT_FALSE(logText.contains(".hidden.conf")) << logText.toStdString();
}

TEST_F(ConfigTreeTest, MissingDirectoryGivesAnEmptyArray)
{
    configPath = root.filePath("absent");
    const QJsonDocument document = QJsonDocument::fromJson(createConfigData(configPath));
    EXPECT_TRUE(document.isArray());
    EXPECT_TRUE(document.array().isEmpty());
}

TEST_F(ConfigTreeTest, ConfigurationPathDefaultsToTheSystemDirectoryAndIsCleaned)
{
    EXPECT_EQ(configDirectory(VarnodOptions::fromSettings({}).general.configPath), QString("/etc/kestro"));
    EXPECT_EQ(configDirectory(configDir + "/sub/..//"), configDir);
}

TEST_F(ConfigTreeTest, OnlyConfigurationFilesOfTheDirectoryAreWritable)
{
    struct Case {
        QString path;
        bool accepted;
    };
    const Case cases[] = {
        {conf("drive.conf"), true},
        {conf("DRIVE.CONF"), true},
        {configDir + "/sub/../drive.conf", true},
        {conf(".drive.conf"), false},
        {conf("drive.conf.bak"), false},
        {conf("sub/drive.conf"), false},
        {configDir + "/../drive.conf", false},
        {"/etc/passwd", false},
        {"drive.conf", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isConfigFilePath(c.path, configPath), c.accepted) << c.path.toStdString();
    }
}

} // namespace
