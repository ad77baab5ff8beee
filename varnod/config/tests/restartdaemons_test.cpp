/*
 * Runs restartDaemons() against a real shell script in a temporary directory and checks what
 * reaches that script. The script appends one line per call to a record file, and calls() polls
 * this file because the test reads what another process writes. Cases that expect no start either
 * let a valid request follow and look for its line alone, or wait and check that the record file
 * was not created.
 */
#include "restartdaemons.h"

#include "configtestsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include "qt_print.h"

using namespace configtest;

namespace {

class RestartDaemonsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The blank in the file name is deliberate: the command below has to quote the path, so
        // every test that starts the script also covers a quoted program name.
        script = dir.filePath("reload config.sh");
        record = dir.filePath("calls.txt");
        // Records one line per call: its arguments, each in angle brackets.
        writeFile(script,
                  "#!/bin/sh\n"
                  "line=\"\"\n"
                  "for a in \"$@\"; do line=\"$line<$a>\"; done\n"
                  "echo \"$line\" >> \"" + record.toUtf8() + "\"\n");
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        command = "\"" + script + "\" --reload";
    }

    // The calls recorded so far, once at least `count` lines are there.
    QStringList calls(int count) const
    {
        QElapsedTimer timer;
        timer.start();
        QStringList lines;
        do {
            // Each echo ends in a newline, so the split leaves an empty last piece; skipping it
            // makes the list size equal the number of calls.
            lines = QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts);
            if (lines.size() >= count) {
                break;
            }
            QThread::msleep(20);
        } while (timer.elapsed() < 5000);
        return lines;
    }

    QString command; // Scripts/reloadconfig
    QTemporaryDir dir;
    QString script;
    QString record;
};

TEST_F(RestartDaemonsTest, StartsTheReloadCommandWithOneArgumentPerName)
{
    LogCapture log;
    EXPECT_TRUE(restartDaemons("{\"daemons\": [\"drived\", \"callod\", \"getty@tty1.service\", \"a-b_c\"]}", command));
    EXPECT_EQ(calls(1), QStringList({"<--reload><drived><callod><getty@tty1.service><a-b_c>"}));
    EXPECT_TRUE(log.text().contains("restartDaemons: started " + script
                                    + " --reload drived callod getty@tty1.service a-b_c"))
        << log.text().toStdString();
}

TEST_F(RestartDaemonsTest, RefusedRequestsStartNothing)
{
    // Some bodies pair the valid name "drived" with a bad one: a single bad name has to refuse the
    // whole request, not just drop out of it.
    const QByteArray bodies[] = {
        "not json",
        "{\"daemons\": [\"drived\", \"-rf\"]}",
        "{\"daemons\": [\"a b\"]}",
        "{\"daemons\": [\"a;reboot\"]}",
        "{\"daemons\": [\"$(reboot)\"]}",
        "{\"daemons\": [\"../../bin/sh\"]}",
        "{\"daemons\": [\"\"]}",
        "{\"daemons\": [5]}",
        "{\"daemons\": [\"drived\\nreboot\"]}",
    };
    LogCapture log;
    for (const QByteArray& body : bodies) {
        EXPECT_FALSE(restartDaemons(body, command)) << body.toStdString();
    }
    EXPECT_TRUE(log.text().contains("Error: restartDaemons - Refused daemon name \"-rf\"")) << log.text().toStdString();

    // A request after them is the only one that ran.
    ASSERT_TRUE(restartDaemons("{\"daemons\": [\"drived\"]}", command));
    // Waiting for one line and then reading again after a pause gives a late line from a refused
    // request time to show up in the second comparison.
    const QStringList recorded = calls(1);
    QThread::msleep(100);
    EXPECT_EQ(calls(1), QStringList({"<--reload><drived>"}));
    EXPECT_EQ(recorded, QStringList({"<--reload><drived>"}));
}

TEST_F(RestartDaemonsTest, MissingOrBrokenCommandFails)
{
    const QString commands[] = {"", "   ", dir.filePath("absent.sh")};
    for (const QString& command : commands) {
        EXPECT_FALSE(restartDaemons("{\"daemons\": [\"drived\"]}", command)) << command.toStdString();
    }
    EXPECT_FALSE(restartDaemons("{\"daemons\": [\"drived\"]}", QString()));
}

TEST_F(RestartDaemonsTest, NoNamesStartNothing)
{
    // The last body is a bare array, so it has no "daemons" member; like an empty list it counts
    // as success with nothing to do.
    for (const QByteArray& body : {QByteArray("{\"daemons\": []}"), QByteArray("{}"), QByteArray("[\"drived\"]")}) {
        EXPECT_TRUE(restartDaemons(body, command)) << body.toStdString();
    }
    // There is no line to wait for here, so a fixed pause stands in. The script's first append
    // creates the record file, so its absence shows that no call was recorded.
    QThread::msleep(200);
    EXPECT_FALSE(QFile::exists(record));
}

} // namespace
