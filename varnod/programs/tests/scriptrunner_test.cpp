/*
 * Runs ScriptRunner against real child processes, either the interpreter at TESSEL_INTERPRETER or
 * small shell scripts that take its place. The fixture sets up a temporary program folder and a
 * settings map; a test adjusts the map, builds the runner from it and sends JSON requests to
 * startStopProgram(). The settings must be complete before the runner is built, because its
 * options are taken from them then. A request takes effect later than the call, so the tests wait
 * for a visible result before they compare.
 */
#include "scriptrunner.h"
#include "options.h"
#include "waituntil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include "qt_print.h"

#include <memory>

namespace {

using testsupport::waitUntil;

// The condition never holds, so this waits out the full time, for checks where no change can be
// waited for.
void settle(int milliseconds)
{
    waitUntil([] { return false; }, milliseconds);
}

class ScriptRunnerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        folder = dir.filePath("programs");
        ASSERT_TRUE(QDir().mkpath(folder));
        values["Tessel/programpath"] = folder;
        values["Tessel/path"] = TESSEL_INTERPRETER;
    }
    void TearDown() override
    {
        // The runner goes first, while the folder with its programs and interpreter scripts still
        // exists; dir removes that folder when the fixture is destroyed.
        runner.reset();
    }

    void writeFile(const QString& path, const QByteArray& content, bool executable = false)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        if (executable) {
            f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
        }
    }
    QString program(const QString& name, const QByteArray& source)
    {
        writeFile(folder + "/" + name + ".prog", source);
        return folder + "/" + name + ".prog";
    }
    static QByteArray body(const QString& name)
    {
        return QJsonDocument(QJsonObject{{"name", name}, {"suffix", "prog"}}).toJson();
    }
    // A fake interpreter that writes its arguments, one per line, to a file;
    // the file appears whole, so a test that sees it sees every argument.
    QString argumentRecorder(const QString& scriptPath, const QString& argsFile)
    {
        writeFile(scriptPath,
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argsFile.toUtf8()
                      + ".part' && mv '" + argsFile.toUtf8() + ".part' '" + argsFile.toUtf8() + "'\n",
                  true);
        return scriptPath;
    }
    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    QString folder;
    QMap<QString, QString> values; // the settings the runner's options come from
    std::unique_ptr<ScriptRunner> runner;
};

TEST_F(ScriptRunnerTest, PassesTheInterpreterArguments)
{
    const QString argsFile = dir.filePath("args");
    values["Tessel/path"] = argumentRecorder(dir.filePath("fake.sh"), argsFile);
    const QString path = program("p", "print x\n");
    // The unset case has to come first: values keeps the interval once a case has set it, and no
    // case removes it. Of these settings only "5" yields the extra option; "0" and the non-number
    // "soon" give the same arguments as no setting.
    const struct
    {
        const char* interval;
        QByteArray arguments;
    } cases[] = {
        {nullptr, "-f\n" + path.toUtf8() + "\n"},
        {"5", "--global-variable-output-interval\n5\n-f\n" + path.toUtf8() + "\n"},
        {"0", "-f\n" + path.toUtf8() + "\n"},
        {"soon", "-f\n" + path.toUtf8() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval ? c.interval : "unset");
        if (c.interval) {
            values["Tessel/globalVariableOutputInterval"] = c.interval;
        }
        runner = std::make_unique<ScriptRunner>(VarnodOptions::fromSettings(values).tessel);
        // The file left by the previous case would satisfy the wait below too early, and its
        // arguments would be compared with those of this case.
        QFile::remove(argsFile);
        ASSERT_TRUE(runner->startStopProgram(body("p")));
        ASSERT_TRUE(waitUntil([&] { return !readFile(argsFile).isEmpty() && !runner->isRunning(path); }));
        EXPECT_EQ(readFile(argsFile), c.arguments);
    }
}

TEST_F(ScriptRunnerTest, KeepsTheLastLinesAndTheReportedVariables)
{
    values["Tessel/outputMaxSize"] = "5";
    values["Tessel/globalVariableOutputInterval"] = "20";
    runner = std::make_unique<ScriptRunner>(VarnodOptions::fromSettings(values).tessel);
    const QString path = program("count", "set name count\nrepeat 30\nadd i 1\nprint line $i\nend\n"
                                          "eprint done on stderr\nset speed 0.5\n");
    ASSERT_TRUE(runner->startStopProgram(body("count")));
    // Right after the start nothing of a run is there yet.
    EXPECT_EQ(QJsonDocument::fromJson(runner->outputJson()).array(), QJsonArray());
    // The run may start and end within one turn of the event loop: wait for
    // its last variable and its end rather than for a sight of it running.
    ASSERT_TRUE(waitUntil([&] { return runner->globalVarsCopy().contains("speed") && !runner->isRunning(path); }));

    EXPECT_EQ(runner->outputCopy(),
              (QStringList{"line 27", "line 28", "line 29", "line 30", "done on stderr"}));
    const QJsonArray vars = QJsonDocument::fromJson(runner->globalVarsJson()).array();
    // Ids count from 1 in the order of the names, not of assignment: name is set first but comes
    // second, after i. Values are strings, even the number 30.
    const QJsonArray expectedVars{
        QJsonObject{{"id", 1}, {"name", "i"}, {"value", "30"}},
        QJsonObject{{"id", 2}, {"name", "name"}, {"value", "count"}},
        QJsonObject{{"id", 3}, {"name", "speed"}, {"value", "0.5"}},
    };
    EXPECT_EQ(vars, expectedVars);
    const QJsonArray out = QJsonDocument::fromJson(runner->outputJson()).array();
    ASSERT_EQ(out.size(), 5);
    EXPECT_EQ(out[0].toObject(), (QJsonObject{{"id", 1}, {"value", "line 27"}}));
    EXPECT_EQ(out[4].toObject(), (QJsonObject{{"id", 5}, {"value", "done on stderr"}}));
}

// An interpreter with block-buffered output writes a line in several pieces.
TEST_F(ScriptRunnerTest, LinesWrittenInPiecesArriveWhole)
{
    const QString interpreter = dir.filePath("pieces.sh");
    // The pauses split the output into three writes: the first cuts a report inside the word
    // speed, the second stops in the middle of a text line, and the third ends without a line end,
    // so that its last line is complete only when the process ends.
    writeFile(interpreter,
              "#!/bin/sh\nprintf '## spe'\nsleep 0.2\nprintf 'ed;;0.5 ##\\nhalf a '\nsleep 0.2\n"
              "printf 'line\\nno line end'\n",
              true);
    values["Tessel/path"] = interpreter;
    runner = std::make_unique<ScriptRunner>(VarnodOptions::fromSettings(values).tessel);
    const QString path = program("p", "");
    ASSERT_TRUE(runner->startStopProgram(body("p")));
    // Before the start takes effect isRunning() is false as well, so waiting for the end alone
    // could succeed too early. The script's two pauses keep it running long enough to be seen.
    ASSERT_TRUE(waitUntil([&] { return runner->isRunning(path); }));
    ASSERT_TRUE(waitUntil([&] { return !runner->isRunning(path); }));

    EXPECT_EQ(runner->globalVarsCopy(), (QMap<QString, QString>{{"speed", "0.5"}}));
    EXPECT_EQ(runner->outputCopy(), (QStringList{"half a line", "no line end"}));
}

TEST_F(ScriptRunnerTest, TogglesAndRunsOneProgramAtATime)
{
    runner = std::make_unique<ScriptRunner>(VarnodOptions::fromSettings(values).tessel);
    const QString a = program("a", "repeat forever\nprint from a\nwait 5\nend\n");
    const QString b = program("b", "repeat forever\nprint from b\nwait 5\nend\n");

    ASSERT_TRUE(runner->startStopProgram(body("a")));
    ASSERT_TRUE(waitUntil([&] { return runner->isRunning(a) && !runner->outputCopy().isEmpty(); }));

    // Output of a that is read after the start of b was requested, but
    // before the main thread handles it, belongs to the old run.
    const QList<QProcess*> processes = runner->findChildren<QProcess*>();
    ASSERT_EQ(processes.size(), 1);
    ASSERT_TRUE(runner->startStopProgram(body("b")));
    // This blocks on a's process without returning to the event loop, so the requested start of b
    // stays pending. Program a prints in an endless loop, so more output is due.
    ASSERT_TRUE(processes[0]->waitForReadyRead(2000));
    // Shows that old output is there to be discarded; otherwise the check after b's start could
    // pass without testing anything.
    ASSERT_TRUE(runner->outputCopy().contains("from a"));
    ASSERT_TRUE(waitUntil([&] { return runner->isRunning(b); }));
    EXPECT_FALSE(runner->isRunning(a));
    ASSERT_TRUE(waitUntil([&] { return !runner->outputCopy().isEmpty(); }));
    const QStringList lines = runner->outputCopy();
    EXPECT_FALSE(lines.contains("from a")) << lines.join('|').toStdString();

    // The same request again stops b; its output stays readable.
    ASSERT_TRUE(runner->startStopProgram(body("b")));
    ASSERT_TRUE(waitUntil([&] { return !runner->isRunning(b); }));
    EXPECT_TRUE(runner->outputCopy().contains("from b"));

    EXPECT_FALSE(runner->startStopProgram("{\"name\":"));
    EXPECT_FALSE(runner->startStopProgram(body("../a")));
    EXPECT_FALSE(runner->startStopProgram(R"({"name": "a", "suffix": "x/y"})"));
}

TEST_F(ScriptRunnerTest, AnInterpreterThatCannotStartLeavesTheProgramStartable)
{
    const QString argsFile = dir.filePath("args");
    const QString interpreter = dir.filePath("later.sh");
    values["Tessel/path"] = interpreter;
    runner = std::make_unique<ScriptRunner>(VarnodOptions::fromSettings(values).tessel);
    const QString path = program("p", "print x\n");

    ASSERT_TRUE(runner->startStopProgram(body("p")));
    // The request is accepted although the interpreter file is missing, and isRunning() is false
    // both before and after the failed start, so a fixed wait takes the place of a condition.
    settle(300);
    EXPECT_FALSE(runner->isRunning(path));

    // Once the interpreter exists, the same request starts the program
    // instead of trying to stop the failed one.
    argumentRecorder(interpreter, argsFile);
    ASSERT_TRUE(runner->startStopProgram(body("p")));
    ASSERT_TRUE(waitUntil([&] { return !readFile(argsFile).isEmpty(); }));
    EXPECT_EQ(readFile(argsFile), "-f\n" + path.toUtf8() + "\n");
}

} // namespace
