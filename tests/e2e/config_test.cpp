// Configuration editing through varnod: the tree of /data/config, writing it
// back with backup, and the restart request, each for admins only.

#include "e2e.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileDevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <string>

namespace {

// Only speed follows a "#@web" line, so limit must survive edits untouched. The "#@name" line
// supplies the daemon that the reply to a write names, which differs from the file name
// drive.conf.
const std::string driveConf =
    "#@restart command begin\n"
    "#@name drived\n"
    "#@cmd systemctl restart drived\n"
    "\n"
    "[motor]\n"
    "#@web selection slow fast\n"
    "speed=slow\n"
    "# not offered to the front end\n"
    "limit=3\n";

std::string readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty. The restart test relies on this while it polls
    // for a record the script has not written yet.
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

class ConfigE2E : public ::testing::Test
{
protected:
    // The files, the script and the settings are in place before start(), and the logins need the
    // running server. A failed assertion here makes googletest skip the test body.
    void SetUp() override
    {
        // This folder becomes General/configpath, so a file that a test later writes below kestro/
        // is found by the configuration requests.
        configDir = varnod.dir() + "/kestro";
        drive = configDir + "/drive.conf";
        record = varnod.dir() + "/reload-calls.txt";
        ASSERT_TRUE(varnod.writeFile("kestro/drive.conf", QByteArray::fromStdString(driveConf)));
        // The fake reload script records one line per call: its arguments.
        ASSERT_TRUE(varnod.writeFile("reload.sh",
                                     "#!/bin/sh\n"
                                     "line=\"\"\n"
                                     "for a in \"$@\"; do line=\"$line<$a>\"; done\n"
                                     "echo \"$line\" >> \"" + record.toUtf8() + "\"\n"));
        // The script is started as a program, so it needs the execute bit; the shell named in its
        // first line also needs to read it.
        QFile::setPermissions(varnod.dir() + "/reload.sh",
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        varnod.settings["Login/administrator"] = "adm-pw";
        varnod.settings["Login/operator"] = "op-pw";
        varnod.settings["General/configpath"] = configDir;
        varnod.settings["Scripts/reloadconfig"] = varnod.dir() + "/reload.sh";
        ASSERT_TRUE(varnod.start({"-vv"}));
        ASSERT_EQ(login("admin", "adm-pw"), 200);
        ASSERT_EQ(login("operator", "op-pw"), 200);
    }

    int login(const std::string& role, const std::string& password)
    {
        // The session id stands for the role in the tests: sid=a asks as admin and sid=o as
        // operator. A role other than "admin" gets "o".
        const std::string sid = role == "admin" ? "a" : "o";
        return varnod.request("PUT", "/data/login?sid=" + sid,
                              "{\"role\":\"" + role + "\",\"password\":\"" + password + "\"}")
            .status;
    }

    // Waits up to 5 s for the log to show text.
    bool logShows(const QString& text)
    {
        QElapsedTimer timer;
        timer.start();
        // The log is looked at before the clock, so text that is already there returns at once.
        // The whole log is searched, which means a line from an earlier request of the same test
        // counts too.
        while (!varnod.logText().contains(text)) {
            if (timer.elapsed() > 5000) {
                return false;
            }
            QThread::msleep(20);
        }
        return true;
    }

    e2e::VarnodProcess varnod;
    QString configDir;
    QString drive;
    QString record;
};

TEST_F(ConfigE2E, AdminReadsAndWritesTheTreeOperatorIsRefused)
{
    const e2e::HttpReply tree = varnod.get("/data/config?sid=a");
    ASSERT_EQ(tree.status, 200);
    const QJsonArray files = QJsonDocument::fromJson(QByteArray::fromStdString(tree.body)).array();
    // The count stops the test before the fixed indexes below; SetUp wrote just one file into the
    // folder.
    ASSERT_EQ(files.size(), 1) << tree.body;
    EXPECT_EQ(files[0]["name"].toString(), drive);
    const QJsonObject motor = files[0]["_children"][0].toObject();
    EXPECT_EQ(motor["name"].toString(), QString("motor"));
    // This copy is not const because its value is changed later and sent back as the edit.
    QJsonObject speed = motor["_children"][0].toObject();
    // The whole object is compared, so a missing or additional field fails as well. The words
    // after "selection" arrive as params and the type becomes "select".
    EXPECT_EQ(speed, (QJsonObject{{"id", 1}, {"file", drive}, {"group", "motor"}, {"name", "speed"},
                                  {"value", "slow"}, {"type", "select"}, {"params", QJsonArray{"slow", "fast"}}}));

    // Reading as operator gives 200 with an empty body, whereas writing as operator gives 400.
    const e2e::HttpReply refused = varnod.get("/data/config?sid=o");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, "");

    // The tree comes back with one value changed.
    speed["value"] = "fast";
    // The file and group levels carry only a name and their children; the file and group fields of
    // the item itself are sent back as they were read.
    const QJsonArray edited{QJsonObject{{"name", drive}, {"_children", QJsonArray{QJsonObject{
                                 {"name", "motor"}, {"_children", QJsonArray{speed}}}}}}};
    const std::string body = QJsonDocument(edited).toJson().toStdString();

    // The same body succeeds for the admin further down, so this refusal comes from the role
    // alone.
    EXPECT_EQ(varnod.request("PUT", "/data/config?sid=o", body).status, 400);
    EXPECT_EQ(readFile(drive), driveConf);
    // Here the role is right but the JSON is cut off. It must be refused before the file is
    // touched.
    EXPECT_EQ(varnod.request("POST", "/data/config?sid=a", "[{\"name\": ").status, 400);
    EXPECT_EQ(readFile(drive), driveConf);

    const e2e::HttpReply written = varnod.request("PUT", "/data/config?sid=a", body);
    EXPECT_EQ(written.status, 200);
    // The reply is compared to the byte, including its indentation and final line break.
    EXPECT_EQ(written.body, "{\n    \"daemons\": [\n        \"drived\"\n    ]\n}\n");
    // The copy keeps every other line as it was.
    std::string expected = driveConf;
    // 10 is the length of "speed=slow".
    expected.replace(expected.find("speed=slow"), 10, "speed=fast");
    EXPECT_EQ(readFile(drive), expected);
    // The backup holds the content from before the write, not a second copy of the new one.
    EXPECT_EQ(readFile(drive + ".bak"), driveConf);

    // Sending the same tree again changes nothing and names no daemon.
    const e2e::HttpReply again = varnod.request("PUT", "/data/config?sid=a", body);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, "");

    EXPECT_TRUE(varnod.get("/data/config?sid=a").body.find("\"value\": \"fast\"") != std::string::npos);
    const QString log = varnod.logText();
    EXPECT_TRUE(log.contains("invalid -- /data/config")) << log.toStdString();
    EXPECT_TRUE(log.contains("Error: DataHandler::setData with path /data/config")) << log.toStdString();
    EXPECT_TRUE(log.contains("Keys match between old and new version of " + drive)) << log.toStdString();
}

TEST_F(ConfigE2E, OnlyOfferedKeysAreWritten)
{
    // The settings file of varnod itself lies in the configuration folder
    // when the package installs it; only its annotated key is for the page.
    const std::string settings =
        "#@restart command begin\n"
        "#@name varnod\n"
        "\n"
        "[Network]\n"
        "#@web int\n"
        "httpthreads=8\n"
        "[Scripts]\n"
        "reloadconfig=/usr/lib/kestro/scripts/reload.sh\n"
        "[Login]\n"
        "administrator=adm-pw\n";
    ASSERT_TRUE(varnod.writeFile("kestro/varnod.conf", QByteArray::fromStdString(settings)));
    const QString path = configDir + "/varnod.conf";
    // An item is sent flat, without file and group levels around it: its own file and group fields
    // say where it belongs.
    const auto item = [&](const char* group, const char* name, const char* value) {
        return QJsonObject{{"file", path}, {"group", group}, {"name", name}, {"value", value}};
    };

    // The first attempt holds only a key that is not offered. The second pairs an offered key with
    // one that is not, so httpthreads=4 must be dropped along with it: one such key refuses the
    // change to the file.
    const QJsonArray attempts[] = {
        {item("Scripts", "reloadconfig", "/bin/sh")},
        {item("Network", "httpthreads", "4"), item("Login", "administrator", "")},
    };
    for (const QJsonArray& attempt : attempts) {
        const e2e::HttpReply reply = varnod.request("PUT", "/data/config?sid=a", QJsonDocument(attempt).toJson().toStdString());
        // A refused edit still answers 200, and the refusal is in the body. The status 400 is what
        // a wrong role or unreadable JSON gets.
        EXPECT_EQ(reply.status, 200);
        const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
        EXPECT_EQ(answer["success"], QJsonValue(false)) << reply.body;
        EXPECT_TRUE(answer["message"].toString().contains(path + " was not changed")) << reply.body;
        // For the second attempt this also shows that no partial write took place.
        EXPECT_EQ(readFile(path), settings);
    }
    EXPECT_TRUE(logShows("is not offered for editing")) << varnod.logText().toStdString();

    // The same offered key sent alone goes through, so the refusal above was caused by its
    // companion.
    const e2e::HttpReply offered = varnod.request(
        "PUT", "/data/config?sid=a", QJsonDocument(QJsonArray{item("Network", "httpthreads", "4")}).toJson().toStdString());
    EXPECT_EQ(offered.status, 200);
    EXPECT_EQ(offered.body, "{\n    \"daemons\": [\n        \"varnod\"\n    ]\n}\n");
    // The line breaks on both sides pin the whole line; a value such as 40 would not match.
    EXPECT_NE(readFile(path).find("\nhttpthreads=4\n"), std::string::npos) << readFile(path);
}

// A value that would add a line: the key "path" is on a line before the
// offered one, so a second "path" line would win while the key names stay
// the same. The write is refused and the file keeps every byte.
TEST_F(ConfigE2E, ValueWithALineBreakIsRefusedAndTheFileKeepsItsBytes)
{
    const std::string settings =
        "[Tessel]\n"
        "path=/usr/bin/tessel\n"
        "#@web int\n"
        "level=1\n";
    ASSERT_TRUE(varnod.writeFile("kestro/varnod.conf", QByteArray::fromStdString(settings)));
    const QString path = configDir + "/varnod.conf";
    // Written as it stands, the first value would turn one line into "level=2" and "path=/bin/sh".
    // A lone carriage return is refused in the same way as a line feed.
    for (const char* value : {"2\npath=/bin/sh", "2\rpath=/bin/sh"}) {
        SCOPED_TRACE(value);
        const QJsonArray tree{
            QJsonObject{{"file", path}, {"group", "Tessel"}, {"name", "level"}, {"value", value}}};
        const e2e::HttpReply reply =
            varnod.request("PUT", "/data/config?sid=a", QJsonDocument(tree).toJson().toStdString());
        EXPECT_EQ(reply.status, 200);
        const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
        EXPECT_EQ(answer["success"], QJsonValue(false)) << reply.body;
        // The message names the group and key at fault, so the user can find the field on the
        // page.
        EXPECT_TRUE(answer["message"].toString().contains(path + " was not changed: the new value of Tessel/level holds a control character"))
            << reply.body;
        EXPECT_EQ(readFile(path), settings);
        // No backup exists either, so the value is refused before the write procedure begins.
        EXPECT_FALSE(QFile::exists(path + ".bak"));
    }
}

TEST_F(ConfigE2E, KeyOnSeveralLinesIsLeftOnAllItsLinesAndTheReplySaysSo)
{
    // The key server stands on three lines, two of them annotated, while sync stands on one. Key
    // and value may be separated by a space: "server" is the key and the rest of the line its
    // value.
    const std::string timeConf =
        "#@restart command begin\n"
        "#@name timesyncd\n"
        "\n"
        "[time]\n"
        "#@web\n"
        "server 0.pool.example.org iburst\n"
        "#@web\n"
        "server 1.pool.example.org iburst\n"
        "server 2.pool.example.org iburst\n"
        "#@web selection on off\n"
        "sync=on\n";
    ASSERT_TRUE(varnod.writeFile("kestro/time.conf", QByteArray::fromStdString(timeConf)));
    const QString path = configDir + "/time.conf";

    // The tree as the page shows it: each annotated line with its own value.
    const QJsonArray tree = QJsonDocument::fromJson(QByteArray::fromStdString(varnod.get("/data/config?sid=a").body)).array();
    // The second file is drive.conf from SetUp. The assertions on size and name guard the fixed
    // index 1.
    ASSERT_EQ(tree.size(), 2);
    QJsonObject file = tree[1].toObject();
    ASSERT_EQ(file["name"].toString(), path);
    QJsonObject group = file["_children"].toArray()[0].toObject();
    QJsonArray items = group["_children"].toArray();
    // Two annotated server lines and sync make three items; the server line without "#@web" is not
    // among them.
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0].toObject()["value"].toString(), QString("0.pool.example.org iburst"));
    EXPECT_EQ(items[1].toObject()["value"].toString(), QString("1.pool.example.org iburst"));
    // JSON objects are copied when taken out, so a change has to be put back level by level: item
    // into group, group into file. items itself is not modified, so the second call starts again
    // from the values that were read.
    const auto send = [&](const QString& server, const QString& sync) {
        QJsonObject second = items[1].toObject();
        second["value"] = server;
        QJsonObject third = items[2].toObject();
        third["value"] = sync;
        group["_children"] = QJsonArray{items[0], second, third};
        file["_children"] = QJsonArray{group};
        return varnod.request("PUT", "/data/config?sid=a",
                              QJsonDocument(QJsonArray{file}).toJson().toStdString());
    };

    // Sent back unchanged: nothing to write, nothing to report.
    const e2e::HttpReply unchanged = send("1.pool.example.org iburst", "on");
    EXPECT_EQ(unchanged.status, 200);
    EXPECT_EQ(unchanged.body, "");
    EXPECT_EQ(readFile(path), timeConf);

    // One request asks for two changes and gets a mixed answer: the server change is left out and
    // sync is written. So the reply names the daemon to restart and still has success set to
    // false. A key that is not offered, in contrast, blocks the whole file.
    const e2e::HttpReply reply = send("9.pool.example.org", "off");
    EXPECT_EQ(reply.status, 200);
    const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
    EXPECT_EQ(answer["daemons"].toArray(), QJsonArray({"timesyncd"})) << reply.body;
    EXPECT_EQ(answer["success"], QJsonValue(false)) << reply.body;
    EXPECT_EQ(answer["message"].toString(),
              "Error: writeConfigData - " + path + ": time/server occurs on more than one line and was not changed");
    std::string expected = timeConf;
    // 7 is the length of "sync=on". The name timesyncd higher up does not match, as no equals sign
    // follows there.
    expected.replace(expected.find("sync=on"), 7, "sync=off");
    EXPECT_EQ(readFile(path), expected);
    // Log lines of a request are written by the main thread, soon after the reply.
    const QString note = path + " : time/server occurs on more than one line and is left as it is";
    EXPECT_TRUE(logShows(note)) << varnod.logText().toStdString();
}

TEST_F(ConfigE2E, RestartStartsTheReloadScriptWithTheNamesAsArguments)
{
    // The bodies cover a name that looks like an option, shell characters, a path, and text that
    // is not JSON. In the third a valid name comes first, so one bad name must refuse the whole
    // list.
    const char* refused[] = {
        "{\"daemons\": [\"-rf\"]}",
        "{\"daemons\": [\"drived; reboot\"]}",
        "{\"daemons\": [\"drived\", \"../x\"]}",
        "restart please",
    };
    for (const char* body : refused) {
        EXPECT_EQ(varnod.request("PUT", "/data/restartdaemons?sid=a", body).status, 400) << body;
    }
    // The body is valid here, so the operator is refused for the role.
    EXPECT_EQ(varnod.request("PUT", "/data/restartdaemons?sid=o", "{\"daemons\": [\"drived\"]}").status, 400);

    // An "@" is allowed inside a name, as systemd uses it for instances of a unit.
    const e2e::HttpReply started =
        varnod.request("PUT", "/data/restartdaemons?sid=a", "{\"daemons\": [\"drived\", \"callod@1\"]}");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, "");

    QElapsedTimer timer;
    timer.start();
    // The reply does not wait for the script's output, so the record is polled. Waiting for the
    // line break avoids reading a half-written line.
    while (readFile(record).find('\n') == std::string::npos && timer.elapsed() < 5000) {
        QThread::msleep(20);
    }
    // The pause leaves time for an unwanted second call to add its line, which the exact
    // comparison below would then catch.
    QThread::msleep(100);
    // The brackets show that the names came as separate arguments; joined into one they would read
    // "<drived callod@1>". A single line also proves that the refused requests started nothing.
    EXPECT_EQ(readFile(record), "<drived><callod@1>\n");
    EXPECT_TRUE(varnod.logText().contains("restartDaemons: started " + varnod.dir() + "/reload.sh drived callod@1"))
        << varnod.logText().toStdString();
}

} // namespace
