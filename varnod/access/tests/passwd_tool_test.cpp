/*
 * Runs the built password tool as a separate process and checks its exit code and output. Input
 * goes through a pipe, so the tool's terminal prompt and echo handling are not exercised here.
 */
#include "passwordhash.h"
#include "qt_print.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace {

struct ToolRun
{
    // Stays -1 when the tool does not start, crashes or hangs, so it cannot be taken for the codes
    // 0 and 1 expected below.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ToolRun runTool(const QByteArray& input)
{
    QProcess process;
    process.start(QStringLiteral(VARNOD_PASSWD_PATH), QStringList());
    ToolRun run;
    if (!process.waitForStarted(10000)) {
        return run;
    }
    process.write(input);
    // Closing the channel gives the tool its end of input; without it, a password lacking a line
    // end would keep it reading.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

TEST(VarnodPasswd, PrintsOneSaltedHashThatVerifies)
{
    // With and without a line end after the password.
    const ToolRun first = runTool("correct horse\n");
    const ToolRun second = runTool("correct horse");
    for (const ToolRun& run : {first, second}) {
        ASSERT_EQ(run.exitCode, 0) << run.err.constData();
        ASSERT_TRUE(run.out.endsWith('\n'));
        const QString line = QString::fromUtf8(run.out).chopped(1);
        EXPECT_FALSE(line.contains('\n'));
        EXPECT_TRUE(line.startsWith("$argon2id$")) << line.toStdString();
        EXPECT_TRUE(passwordMatches("correct horse", line));
        // Shows that the line end was removed before hashing and did not become part of the
        // password.
        EXPECT_FALSE(passwordMatches("correct horse\n", line));
        EXPECT_FALSE(passwordMatches("correct hors", line));
    }
    EXPECT_NE(first.out, second.out); // a fresh salt each time
}

TEST(VarnodPasswd, RefusesAnEmptyPassword)
{
    // No input at all makes the tool's read fail, while a lone line end reads as an empty
    // password; both must be refused.
    for (const QByteArray& input : {QByteArray(), QByteArray("\n")}) {
        const ToolRun run = runTool(input);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.isEmpty()) << run.out.constData();
        EXPECT_FALSE(run.err.isEmpty());
    }
}

} // namespace
