/*
 * Shell scripts written by the tests take the place of the real service commands, and the checks
 * cover what ServiceControl passes to them and what it makes of their output. A test puts a
 * script's path into the values map under a settings key, calls statusData() or control(), and
 * then looks at the returned JSON or bool. Recording scripts also leave their arguments, one per
 * line, in a file named "args", so that file shows both what a command received and whether one
 * ran at all.
 */
#include "fakescripts.h"
#include "log.h"
#include "qt_print.h"
#include "servicecontrol.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

QJsonArray parseArray(const QByteArray& body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    EXPECT_TRUE(doc.isArray()) << body.toStdString();
    return doc.array();
}

// Builds the expected status body: one object with a "text" member per line, in order.
QJsonArray textLines(const QStringList& lines)
{
    QJsonArray array;
    for (const QString& line : lines) {
        array.append(QJsonObject{{"text", line}});
    }
    return array;
}

struct ControlCase
{
    const char* operation;
    FakeScriptTest::Control control;
    const char* settingsKey;
    const char* verb;
};

// Two operations share a settings key and differ only in the verb, so a test that configures one
// script for "start" has configured it for "stop" as well.
const ControlCase controls[] = {
    {"start", &ServiceControl::startService, "Scripts/startstopservice", "start"},
    {"stop", &ServiceControl::stopService, "Scripts/startstopservice", "stop"},
    {"activate", &ServiceControl::activateService, "Scripts/enableservice", "enable"},
    {"deactivate", &ServiceControl::deactivateService, "Scripts/enableservice", "disable"},
};

class ServiceControlTest : public FakeScriptTest
{
};

TEST_F(ServiceControlTest, StatusLinesOfSystemctl)
{
    values["Scripts/systemctl"] = writeRecordingScript("systemctl", "args", R"(
printf '%s\n' '* ssh.service - OpenBSD Secure Shell server' '' '   Active: active (running)'
echo 'ignored' >&2
exit 3)");
    // The blank line between the two printed lines is dropped, while the leading spaces of the
    // second are kept. Neither the exit code 3 nor the text on standard error changes the answer
    // of a run that finished.
    EXPECT_EQ(parseArray(statusData("ssh")),
              textLines({"* ssh.service - OpenBSD Secure Shell server", "   Active: active (running)"}));
    EXPECT_EQ(readFile("args"), "status\nssh\n");
}

TEST_F(ServiceControlTest, SlowStatusShowsStandardErrorSoFar)
{
    values["Scripts/systemctl"] = writeScript("systemctl", R"(
echo 'partial output'
echo 'Failed to connect to bus' >&2
exec sleep 5)");
    // The sleep outlasts the time limit, so "partial output" is discarded although it was written
    // first, and only standard error is shown.
    EXPECT_EQ(parseArray(statusData("ssh")),
              textLines({"Failed to connect to bus"}));
}

TEST_F(ServiceControlTest, StatusProgramDefaultsToSystemctlOnThePath)
{
    // A fake found through PATH stands in for the system's systemctl.
    writeRecordingScript("systemctl", "args", "echo fake");
    const QByteArray oldPath = qgetenv("PATH");
    // PATH belongs to the whole process, so it is put back before any check and later tests find
    // the real one again.
    qputenv("PATH", dir.path().toUtf8() + ":" + oldPath);
    const QByteArray body = statusData("ssh");
    qputenv("PATH", oldPath);
    EXPECT_EQ(parseArray(body), textLines({"fake"}));
    EXPECT_EQ(readFile("args"), "status\nssh\n");
}

TEST_F(ServiceControlTest, WritesRunTheirScriptWithNameAndVerb)
{
    for (const ControlCase& c : controls) {
        SCOPED_TRACE(c.operation);
        // Without this, the arguments of the previous operation could still be in the file and be
        // taken for those of this one.
        QFile::remove(path("args"));
        // The exit code does not matter, only finishing in time.
        values[c.settingsKey] =
            writeRecordingScript(QString("%1.sh").arg(c.operation), "args", "echo done\nexit 1");
        EXPECT_TRUE(control(c.control, "getty@tty1"));
        EXPECT_EQ(readFile("args"), QByteArray("getty@tty1\n") + c.verb + "\n");
    }
}

TEST_F(ServiceControlTest, WritesFailWhenUnconfiguredMissingOrSlow)
{
    for (const ControlCase& c : controls) {
        SCOPED_TRACE(c.operation);
        values.remove(c.settingsKey);
        EXPECT_FALSE(control(c.control, "ssh"));
        values[c.settingsKey] = path("missing.sh");
        EXPECT_FALSE(control(c.control, "ssh"));
    }
    // A script that exists but runs out of time fails just like a missing one.
    values["Scripts/startstopservice"] = writeScript("slow.sh", "exec sleep 5");
    EXPECT_FALSE(control(&ServiceControl::startService, "ssh"));
}

TEST_F(ServiceControlTest, RefusedNamesReachNoCommand)
{
    // A leading hyphen would make systemctl read the name as an option. The other entries hold a
    // space, control character, slash, shell character, percent sign or non-ASCII letter, or are
    // empty.
    const QByteArray refused[] = {
        "",           "-H",         "--host=robot", "-",          "ssh service",
        "ssh\n",      " ssh",       "a;reboot",     "$(reboot)",  "../../bin/sh",
        "a/b",        "ssh%20x",    "caf\xc3\xa9",  "ssh\t",      "a*",
    };
    // The four writes and the status command share one "args" file, so a single check after the
    // loop covers 15 names times 5 calls.
    for (const ControlCase& c : controls) {
        values[c.settingsKey] = writeRecordingScript("control.sh", "args");
    }
    values["Scripts/systemctl"] = writeRecordingScript("systemctl", "args", "echo status");

    for (const QByteArray& name : refused) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(ServiceControl::isValidServiceName(QString::fromUtf8(name)));
        EXPECT_EQ(parseArray(statusData(QString::fromUtf8(name))),
                  QJsonArray());
        for (const ControlCase& c : controls) {
            EXPECT_FALSE(control(c.control, name)) << c.operation;
        }
    }
    // This has to come before the accepted names below, since starting those runs the script and
    // creates the file.
    EXPECT_FALSE(exists("args")) << readFile("args").toStdString();

    // The whole unit-name alphabet passes.
    for (const char* name : {"ssh", "getty@tty1", "dev-disk-by\\x2duuid-1.swap", "a:b_c.d@",
                             "Kestro-Daemon_2"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(ServiceControl::isValidServiceName(name));
        EXPECT_TRUE(control(&ServiceControl::startService, name));
    }
}

TEST_F(ServiceControlTest, NamesWithLineBreaksCannotForgeLogLines)
{
    const QString logFile = path("varnod_log.txt");
    {
        // The inner scope destroys the log before its file is opened for reading.
        zor::kestro::daemons::Log log(logFile, 2, true);
        values["Scripts/systemctl"] = writeScript("systemctl", "echo status");
        const QString forged = "12:00:00.000 | forged";
        statusData("ssh\n" + forged);
        EXPECT_FALSE(control(&ServiceControl::startService, "x\r\n" + forged.toUtf8()));
    }
    QFile file(logFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The break inside the name is logged as a backslash and an "n"; only the final line feed is a
    // real one.
    EXPECT_TRUE(text.contains("createServiceStatusData ssh\\n12:00:00.000 | forged\n")) << text.constData();
    EXPECT_TRUE(text.contains("Error: ServiceControl::startService - Refused service name "
                              "\"x\\r\\n12:00:00.000 | forged\"\n"))
        << text.constData();
    // The pattern begins with a real line feed, so it would match only if the forged text stood at
    // the start of a line.
    EXPECT_FALSE(text.contains("\n12:00:00.000 | forged")) << text.constData();
    EXPECT_FALSE(text.contains('\r')) << text.constData();
}

} // namespace
