/*
 * Checks the tessel language on two levels: in process through parse and run on string streams,
 * and as a built executable through QProcess. The language tests give a source text to runSource,
 * which parses it, runs it if that succeeded, and returns an Outcome to compare with the expected
 * output, status or parse fault. The command-line test writes programs to a temporary directory
 * and starts the executable through interpret, which collects the exit status and both output
 * streams. Both helpers leave the status at -1 when there is no result, so a failed start cannot
 * pass for a real exit status.
 */
#include "interpreter.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include "qt_print.h"

#include <sstream>
#include <string>

namespace {

struct Outcome
{
    bool parsed = false;
    tessel::ParseError error;
    int status = -1;
    std::string out;
    std::string err;
};

// A source that fails to parse is not run: status stays -1, both texts stay empty, and error holds
// the fault. intervalMs is in milliseconds, and 0 leaves the variable report off.
Outcome runSource(const std::string& source, long long intervalMs = 0)
{
    Outcome o;
    std::istringstream in(source);
    tessel::Program program;
    o.parsed = tessel::parse(in, program, o.error);
    if (o.parsed) {
        std::ostringstream out;
        std::ostringstream err;
        tessel::RunOptions options;
        options.reportIntervalMs = intervalMs;
        o.status = tessel::run(program, options, out, err);
        o.out = out.str();
        o.err = err.str();
    }
    return o;
}

struct RunCase
{
    const char* what;
    const char* source;
    const char* out;
    const char* err;
    int status;
};

TEST(TesselLanguage, RunsPrograms)
{
    // The expected texts follow from the sources: adding 2 and -5 to a missing variable gives -3,
    // and the nested repeat adds 1 in 2 x 3 rounds, so it prints 6. An unset variable and a lone $
    // are printed as they stand.
    const RunCase cases[] = {
        {"print, comments and blank lines", "# greeting\n\nprint hello world\n  print   indented\n",
         "hello world\nindented\n", "", 0},
        {"set and substitution", "set name robot 7\nprint I am $name, $unknown stays $\n",
         "I am robot 7, $unknown stays $\n", "", 0},
        {"add counts from zero and keeps whole numbers", "add n 2\nadd n -5\nprint $n\n",
         "-3\n", "", 0},
        {"add with fractions", "set x 0.25\nadd x 0.5\nprint $x\nadd x 0.25\nprint $x\n",
         "0.75\n1\n", "", 0},
        {"nested repeat", "repeat 2\nprint a\nrepeat 3\nadd n 1\nend\nend\nprint $n\n",
         "a\na\n6\n", "", 0},
        {"repeat 0 skips its body", "repeat 0\nprint never\nend\nprint after\n", "after\n", "", 0},
        {"eprint goes to standard error", "eprint oops $v\nset v 1\n", "", "oops $v\n", 0},
        {"exit stops with its status", "print one\nexit 4\nprint two\n", "one\n", "", 4},
        {"windows line ends", "print a\r\nprint b\r\n", "a\nb\n", "", 0},
        {"add to a text is a runtime fault", "set s abc\nprint before\nadd s 1\nprint after\n",
         "before\n", "tessel_interpreter: line 3: variable s is not a number: abc\n", 3},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = runSource(c.source);
        // Output and status mean nothing for a program that did not parse, so the test ends here
        // with the parse fault as its message.
        ASSERT_TRUE(o.parsed) << o.error.line << ": " << o.error.message;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.status, c.status);
    }
}

TEST(TesselLanguage, RejectsFaultyProgramsWithTheLine)
{
    const struct
    {
        const char* source;
        int line;
        const char* message;
    } cases[] = {
        {"print a\njump 3\n", 2, "unknown statement \"jump\""},
        {"set\n", 1, "set needs a variable name, not \"\""},
        {"# c\nset 1x 2\n", 2, "set needs a variable name, not \"1x\""},
        {"add n many\n", 1, "add needs a number, not \"many\""},
        {"add n\n", 1, "add needs a number, not \"\""},
        {"wait -5\n", 1, "wait needs a whole number of milliseconds, not \"-5\""},
        {"wait 1.5\n", 1, "wait needs a whole number of milliseconds, not \"1.5\""},
        {"repeat\nend\n", 1, "repeat needs a whole number or \"forever\", not \"\""},
        {"print a\nend\n", 2, "end without repeat"},
        {"repeat 2\nrepeat 3\nend\n\n", 1, "repeat without end"},
        {"repeat 2\nend now\n", 2, "end takes no argument"},
        {"exit 300\n", 1, "exit needs a status from 0 to 255, not \"300\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const Outcome o = runSource(c.source);
        EXPECT_FALSE(o.parsed);
        EXPECT_EQ(o.error.line, c.line);
        EXPECT_EQ(o.error.message, c.message);
    }
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        result.push_back(line);
    }
    return result;
}

TEST(TesselLanguage, ReportsVariablesPeriodicallyAndAtTheEnd)
{
    const std::string source = "set speed 0.5\nset name a b\nprint go\nwait 250\nset speed 1\n";
    const Outcome o = runSource(source, 50);
    ASSERT_TRUE(o.parsed);
    const std::vector<std::string> got = lines(o.out);
    // The fixed positions below need at least "go", one report of two lines during the wait, and
    // the final report of two lines: 1 + 2 + 2 = 5.
    ASSERT_GE(got.size(), 5u) << o.out;
    // While it waits, the earlier values are reported several times.
    int during = 0;
    // The bound keeps the final report out of the count. With 7 lines the last i is 4, so the pair
    // at 5 and 6 is not looked at.
    for (std::size_t i = 0; i + 2 < got.size(); i += 1) {
        if (got[i] == "## name;;a b ##" && got[i + 1] == "## speed;;0.5 ##") {
            ++during;
        }
    }
    // A wait of 250 ms at an interval of 50 ms leaves room for about five reports; asking for two
    // tolerates a slow machine.
    EXPECT_GE(during, 2) << o.out;
    EXPECT_EQ(got[0], "go");
    // The final report carries the last values, in name order.
    EXPECT_EQ(got[got.size() - 2], "## name;;a b ##");
    EXPECT_EQ(got[got.size() - 1], "## speed;;1 ##");

    const Outcome quiet = runSource(source, 0);
    EXPECT_EQ(quiet.out, "go\n");
}

// The built executable, as the program runner starts it.
struct Process
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

Process interpret(const QStringList& arguments)
{
    QProcess process;
    process.start(TESSEL_INTERPRETER, arguments);
    Process p;
    // After 10 seconds without an end the result keeps its status of -1, and the QProcess
    // destructor kills the child on return.
    if (!process.waitForFinished(10000)) {
        return p;
    }
    // The exit code has a meaning after a normal exit only, so a crash is mapped to -1.
    p.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    p.out = process.readAllStandardOutput();
    p.err = process.readAllStandardError();
    return p;
}

TEST(TesselInterpreter, CommandLine)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString good = dir.filePath("count.prog");
    const QString bad = dir.filePath("bad.prog");
    {
        // The enclosing block closes both files at its end, which flushes them to disk before the
        // interpreter reads them.
        QFile f(good);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("repeat 3\nadd i 1\nprint line $i\nend\n");
        QFile g(bad);
        ASSERT_TRUE(g.open(QIODevice::WriteOnly));
        g.write("print ok\n\nrepaet 3\n");
    }

    Process p = interpret({"-f", good});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "line 1\nline 2\nline 3\n");
    EXPECT_EQ(p.err, "");

    // The program ends long before the first 1000 ms are over, so the single report expected is
    // the final one.
    p = interpret({"--global-variable-output-interval", "1000", "-f", good});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "line 1\nline 2\nline 3\n## i;;3 ##\n");

    p = interpret({"-f", bad});
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "tessel_interpreter: " + bad.toUtf8() +
                         ":3: syntax error: unknown statement \"repaet\"\n");

    p = interpret({"-f", dir.filePath("missing.prog")});
    EXPECT_EQ(p.status, 2);
    EXPECT_TRUE(p.err.startsWith("tessel_interpreter: cannot open " +
                                 dir.filePath("missing.prog").toUtf8() + ": "))
        << p.err.toStdString();

    // In order: no arguments, -f without a path, a path without -f, an interval that is not a
    // number, and an unknown option. They share status 2 with the faults above but print the usage
    // as well.
    const QStringList wrongLines[] = {
        {},
        {"-f"},
        {good},
        {"--global-variable-output-interval", "soon", "-f", good},
        {"-x", "-f", good},
    };
    for (const QStringList& arguments : wrongLines) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        p = interpret(arguments);
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.out, "");
        EXPECT_TRUE(p.err.contains("usage: tessel_interpreter")) << p.err.toStdString();
    }
}

} // namespace
