// Programs end to end: varnod with its program folder in a temporary
// directory, the stand-in tessel interpreter (or a fake one that records its
// arguments) and the /data requests of the web front end.

#include "e2e.h"
#include "qt_print.h"
#include "waituntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/stat.h>


namespace {

// Built beside varnod.
QString interpreterPath()
{
    return QFileInfo(QStringLiteral(VARNOD_BIN)).dir().filePath(QStringLiteral("tessel_interpreter"));
}

using testsupport::waitUntil;

// Matches the Tessel/outputMaxSize of 4 in RunsProgramsWithOutputAndVariables: the full output of
// a program that keeps printing one line.
QStringList fourTimes(const QString& line)
{
    return QStringList{line, line, line, line};
}

// The processes whose parent is pid.
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 child = entry.toLongLong(&number);
        QFile stat("/proc/" + entry + "/stat");
        // Skips entries such as /proc/sys that are not process numbers, and processes that ended
        // between the listing and the open.
        if (!number || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (name) state ppid ...": the name may hold blanks, so count
        // from its closing parenthesis.
        const QByteArray text = stat.readAll();
        // For "12 (a b) S 7 ..." the cut starts two characters after the last parenthesis and
        // leaves "S 7 ...", so field 0 is the state and field 1 the parent. The last parenthesis
        // is used because the name may contain some itself.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == pid) {
            children << child;
        }
    }
    return children;
}

std::string json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}
std::string json(const QJsonArray& a)
{
    return QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString();
}
// The request body that names a program by the two parts of its file name. An empty suffix stands
// for a file without a dot.
std::string program(const QString& name, const QString& suffix = QStringLiteral("prog"))
{
    return json(QJsonObject{{"name", name}, {"suffix", suffix}});
}

class Programs : public ::testing::Test
{
protected:
    // Leaves varnod stopped, so that a test can add settings and files before it calls start().
    void SetUp() override
    {
        folder = varnod.dir() + "/programs";
        ASSERT_TRUE(QDir().mkpath(folder));
        varnod.settings["Tessel/programpath"] = folder;
        varnod.settings["Tessel/path"] = interpreterPath();
        ASSERT_TRUE(QFileInfo(interpreterPath()).isExecutable()) << interpreterPath().toStdString();
    }

    // A failed ASSERT returns from this helper only; the test that called it goes on and fails at
    // its first request.
    void start() { ASSERT_TRUE(varnod.start({"-vv"})) << varnod.standardError().toStdString(); }

    QString path(const QString& name) const { return folder + "/" + name; }

    // Replaces an existing file. The QFile closes when it goes out of scope, so the source is
    // completely written once this returns.
    void writeProgram(const QString& fileName, const QByteArray& source) const
    {
        QFile f(path(fileName));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(source);
    }
    // The marker keeps a file that cannot be opened apart from one that is empty.
    QByteArray readProgram(const QString& fileName) const
    {
        QFile f(path(fileName));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Hidden files are included, so a leftover whose name starts with a dot would show up in the
    // comparisons. Sorting by name is case-sensitive here and puts "Two.test.prog" before
    // "one.prog", unlike the list varnod serves.
    QStringList files() const { return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    QJsonArray getArray(const std::string& target) const
    {
        const e2e::HttpReply r = varnod.get(target);
        EXPECT_EQ(r.status, 200) << target;
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).array();
    }
    // Expects status 200 for refused uploads as well, since the outcome is in the "success" field
    // of the reply. A request turned away for lack of rights answers 400 and cannot be tested
    // through this helper.
    QJsonObject upload(const QString& name, qint64 size, const QString& data) const
    {
        const e2e::HttpReply r = varnod.request(
            "POST", "/data/uploadProgram", json(QJsonObject{{"name", name}, {"size", size}, {"data", data}}));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    }
    // Returns the bare status without checking it, because many callers expect a 400.
    int write(const std::string& target, const std::string& body) const
    {
        return varnod.request("PUT", target, body).status;
    }
    // The "action" of each listed program, by file name.
    QMap<QString, QString> actions() const
    {
        QMap<QString, QString> result;
        for (const QJsonValue& v : getArray("/data/program")) {
            const QJsonObject o = v.toObject();
            // The dot is added even when the suffix is empty, so the file "drive" has the key
            // "drive.".
            result.insert(o["name"].toString() + "." + o["suffix"].toString(), o["action"].toString());
        }
        return result;
    }
    QStringList outputLines() const
    {
        QStringList lines;
        for (const QJsonValue& v : getArray("/data/tesselout")) {
            lines << v.toObject()["value"].toString();
        }
        return lines;
    }

    e2e::VarnodProcess varnod;
    QString folder;
};

// Takes files through their whole life: upload, listing, renaming, removal and download. The steps
// build on each other, and files() is compared in between to show that refused steps left nothing
// behind.
TEST_F(Programs, UploadListRenameAndRemove)
{
    start();
    const QString abc = QString::fromLatin1(QByteArray("abc").toBase64());

    // This upload carries a data URL prefix in front of the base64 text and the next one does not;
    // both must be decoded.
    QJsonObject reply = upload("one.prog", 3, "data:application/octet-stream;base64," + abc);
    EXPECT_EQ(reply, (QJsonObject{{"message", "Wrote 3 bytes to file " + path("one.prog")}, {"success", true}}));
    EXPECT_EQ(readProgram("one.prog"), "abc");

    const QByteArray big(2048, 'k');
    reply = upload("Two.test.prog", big.size(), QString::fromLatin1(big.toBase64()));
    EXPECT_EQ(reply, (QJsonObject{{"message", "Wrote 2kB to file " + path("Two.test.prog")}, {"success", true}}));
    EXPECT_EQ(readProgram("Two.test.prog"), big);

    // A wrong size writes nothing, and the request itself still succeeds.
    reply = upload("three.prog", 4, abc);
    EXPECT_EQ(reply, (QJsonObject{{"message", "decoded file size 3 != expected file size 4"}, {"success", false}}));
    // The same mismatch for a name that exists already: the stored "abc" must survive, which the
    // check of one.prog below confirms.
    reply = upload("one.prog", 2, abc);
    // The default of true makes a reply without the field fail here too.
    EXPECT_FALSE(reply["success"].toBool(true));
    EXPECT_EQ(files(), (QStringList{"Two.test.prog", "one.prog"}));
    EXPECT_EQ(readProgram("one.prog"), "abc");

    // The name is split at its first dot, so Two.test.prog becomes "Two" with the suffix
    // "test.prog". Case does not count in the order, which puts "one" before "Two", and the ids
    // are numbered from 1 in that order.
    const QJsonArray expected{
        QJsonObject{{"id", 1}, {"name", "one"}, {"old", "one"}, {"suffix", "prog"}, {"action", "stopped"}},
        QJsonObject{{"id", 2}, {"name", "Two"}, {"old", "Two"}, {"suffix", "test.prog"}, {"action", "stopped"}},
    };
    EXPECT_EQ(getArray("/data/program"), expected);

    // Rename: equal after trimming does nothing, an existing target is left
    // alone, a trimmed new name is taken.
    writeProgram("four.prog", "4");
    // Neither entry renames anything, yet the answer is 200. The status does not tell whether a
    // file was renamed, so the folder and the content of four.prog are checked afterwards.
    EXPECT_EQ(write("/data/renameprogram",
                    json(QJsonArray{QJsonObject{{"name", " one  "}, {"old", "one"}, {"suffix", "prog"}},
                                    QJsonObject{{"name", "four"}, {"old", "one"}, {"suffix", "prog"}}})),
              200);
    EXPECT_EQ(files(), (QStringList{"Two.test.prog", "four.prog", "one.prog"}));
    EXPECT_EQ(readProgram("four.prog"), "4");
    EXPECT_EQ(write("/data/renameprogram",
                    json(QJsonArray{QJsonObject{{"name", "\tfive "}, {"old", "four"}, {"suffix", "prog"}}})),
              200);
    EXPECT_EQ(files(), (QStringList{"Two.test.prog", "five.prog", "one.prog"}));
    EXPECT_EQ(readProgram("five.prog"), "4");
    EXPECT_EQ(write("/data/renameprogram", "[{"), 400);

    EXPECT_EQ(write("/data/remove", program("five")), 200);
    // The file is gone by now, so the same request fails the second time.
    EXPECT_EQ(write("/data/remove", program("five")), 400);
    EXPECT_EQ(write("/data/remove", "{"), 400);
    EXPECT_EQ(files(), (QStringList{"Two.test.prog", "one.prog"}));

    // Downloads serve the stored bytes.
    e2e::HttpReply r = varnod.get("/download/program/one.prog");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/octet-stream");
    EXPECT_EQ(r.body, "abc");

    EXPECT_TRUE(varnod.logText().contains("Wrote 3 bytes to file " + path("one.prog")));
    EXPECT_TRUE(varnod.logText().contains("decoded file size 3 != expected file size 4"));
}

// Tries names that lead out of the program folder on every route that takes one: upload, rename,
// remove, start and download. The file beside the folder must neither be served nor changed, and
// nothing new may appear next to it.
TEST_F(Programs, NamesThatLeaveTheFolderAreRefusedEverywhere)
{
    // A file beside the program folder that a refused name would reach.
    ASSERT_TRUE(varnod.writeFile("secret.prog", "outside"));
    writeProgram("inside.prog", "print in\n");
    start();
    const QString abc = QString::fromLatin1(QByteArray("abc").toBase64());

    // Covers a path to the parent folder, the two special directory names, a backslash and a
    // subfolder.
    for (const QString name : {"../secret.prog", "..", ".", "a\\b.prog", "sub/x.prog"}) {
        SCOPED_TRACE(name.toStdString());
        const QJsonObject reply = upload(name, 3, abc);
        EXPECT_EQ(reply, (QJsonObject{{"message", QString("Error writing file %1 with size 3").arg(path(name))},
                                      {"success", false}}));
    }
    // Refused entries still give a 200 here, so the proof lies in the file checks at the end of
    // the test.
    EXPECT_EQ(write("/data/renameprogram",
                    json(QJsonArray{QJsonObject{{"name", "../moved"}, {"old", "inside"}, {"suffix", "prog"}},
                                    QJsonObject{{"name", "stolen"}, {"old", "../secret"}, {"suffix", "prog"}},
                                    QJsonObject{{"name", "x"}, {"old", ".."}, {"suffix", ""}}})),
              200);
    // The name and suffix are joined with a dot before they mean anything as a path: an empty name
    // with the suffix "." makes "..", and the last pair makes "inside.prog/..".
    for (const std::string& body : {program("../secret"), program(".."), program("", "."), program("inside", "prog/..")}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(write("/data/remove", body), 400);
        EXPECT_EQ(write("/data/startStopProgram", body), 400);
    }
    // The same escapes in percent encoding, where %2F is a slash, %2E a dot and %5C a backslash,
    // so a check of the undecoded text alone would miss them.
    for (const char* target : {"/download/program/..%2Fsecret.prog", "/download/program/..",
                               "/download/program/%2E%2E", "/download/program/sub%5C..%5C..%5Csecret.prog"}) {
        SCOPED_TRACE(target);
        const e2e::HttpReply r = varnod.get(target);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "INTERNAL ERROR ");
        EXPECT_NE(r.body, "outside");
    }
    EXPECT_EQ(files(), QStringList{"inside.prog"});
    QFile secret(varnod.dir() + "/secret.prog");
    ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
    EXPECT_EQ(secret.readAll(), "outside");
    // Looks beside the program folder for files that the three rename entries would have created
    // there.
    EXPECT_EQ(QDir(varnod.dir()).entryList({"moved*", "stolen*", "x*"}, QDir::Files), QStringList());
}

// A symbolic link in the program folder, to a file outside it, is neither
// served nor written through; nor is a named pipe served (or waited on).
TEST_F(Programs, LinksAndOtherNonRegularFilesAreAnsweredLikeMissingFiles)
{
    ASSERT_TRUE(varnod.writeFile("secret.txt", "outside"));
    writeProgram("real.prog", "print in\n");
    ASSERT_TRUE(QFile::link(varnod.dir() + "/secret.txt", path("link.prog")));
    // Opening a named pipe for reading normally blocks until something writes to it, so serving
    // this entry like a file could leave the request hanging.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe.prog")).constData(), 0600), 0);
    start();

    // The missing file is in the list for comparison: all three must get the same answer, which
    // then does not reveal that the link or the pipe exists.
    for (const char* target : {"/download/program/link.prog", "/download/program/pipe.prog",
                               "/download/program/missing.prog"}) {
        SCOPED_TRACE(target);
        const e2e::HttpReply r = varnod.get(target);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "INTERNAL ERROR ");
    }
    // The counterpart: a regular file in the same folder is served, so the errors above are not
    // caused by the route itself.
    const e2e::HttpReply real = varnod.get("/download/program/real.prog");
    EXPECT_EQ(real.status, 200);
    EXPECT_EQ(real.contentType, "application/octet-stream");
    EXPECT_EQ(real.body, "print in\n");

    const QJsonArray list = getArray("/data/program");
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]["name"].toString(), QString("real"));

    const QJsonObject reply = upload("link.prog", 3, QString::fromLatin1(QByteArray("abc").toBase64()));
    EXPECT_EQ(reply, (QJsonObject{{"message", QString("Error writing file %1 with size 3").arg(path("link.prog"))},
                                  {"success", false}}));
    QFile secret(varnod.dir() + "/secret.txt");
    ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
    EXPECT_EQ(secret.readAll(), "outside");
    // The link must still be a link. An upload that replaced it with a regular file would leave
    // the outside file intact and pass the check before this one.
    EXPECT_TRUE(QFileInfo(path("link.prog")).isSymLink());
}

// Line breaks are permitted in program names, but each log line that mentions such a name must
// show them as \n and \r in visible characters. Otherwise the text after the break would look like
// an entry of its own.
TEST_F(Programs, NamesWithLineBreaksCannotForgeLogLines)
{
    start();
    const QString forged = "12:00:00.000 | forged";
    // Split at the line feed, this name would put the forged entry at the very start of a log
    // line; the name below is how the log has to show it.
    const QString name = "evil\n" + forged + "\r.prog";
    const QString logged = "evil\\n" + forged + "\\r.prog";
    const QString abc = QString::fromLatin1(QByteArray("abc").toBase64());

    EXPECT_TRUE(upload(name, 3, abc)["success"].toBool());
    EXPECT_FALSE(upload("bad\nname/x", 3, abc)["success"].toBool(true));
    ASSERT_EQ(write("/data/startStopProgram", program("evil\n" + forged + "\r")), 200);
    EXPECT_EQ(write("/data/startStopProgram", program("a/b\n" + forged)), 400);
    // The log entry with the interpreter's command line is checked below, so varnod must have
    // reached that point before it is stopped.
    ASSERT_TRUE(waitUntil([&] { return varnod.logText().contains(" ScriptRunner::startProcess "); }));
    EXPECT_EQ(varnod.stop(), 0);

    const QString log = varnod.logText();
    EXPECT_TRUE(log.contains("Wrote 3 bytes to file " + path(logged))) << log.toStdString();
    EXPECT_TRUE(log.contains("Error writing file " + path("bad\\nname/x"))) << log.toStdString();
    EXPECT_TRUE(log.contains("ScriptRunner::startStopProgram starting " + path(logged))) << log.toStdString();
    EXPECT_TRUE(log.contains(" -f " + path(logged))) << log.toStdString();
    EXPECT_TRUE(log.contains("Refused program name a/b\\n" + forged + ".prog")) << log.toStdString();
    QStringList broken;
    for (const QString& line : log.split('\n')) {
        // An unescaped line feed would make a line begin with the forged text, and an unescaped
        // carriage return would remain inside a line. Both kinds are collected so that a failure
        // shows them.
        if (line.startsWith(forged) || line.contains('\r')) {
            broken << line;
        }
    }
    EXPECT_EQ(broken, QStringList()) << log.toStdString();
}

// With both passwords set, a session that has not logged in counts as a guest: it gets the program
// list, while upload, remove, rename and start are answered with 400 and leave the folder as it
// was.
TEST_F(Programs, GuestsMayListButNotChange)
{
    varnod.settings["Login/administrator"] = "adminpw";
    varnod.settings["Login/operator"] = "oppw";
    writeProgram("p.prog", "print p\n");
    start();
    EXPECT_EQ(getArray("/data/program?sid=g").size(), 1);
    // Sent directly because upload() expects status 200 and a JSON reply, whereas this refusal has
    // an empty body.
    const e2e::HttpReply r = varnod.request(
        "POST", "/data/uploadProgram?sid=g", json(QJsonObject{{"name", "q.prog"}, {"size", 0}, {"data", ""}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(write("/data/remove?sid=g", program("p")), 400);
    EXPECT_EQ(write("/data/renameprogram?sid=g",
                    json(QJsonArray{QJsonObject{{"name", "r"}, {"old", "p"}, {"suffix", "prog"}}})),
              400);
    EXPECT_EQ(write("/data/startStopProgram?sid=g", program("p")), 400);
    EXPECT_EQ(files(), QStringList{"p.prog"});
}

TEST_F(Programs, ProgramsWithoutADotWorkLikeTheOthers)
{
    // Runs until it is stopped, so that the state "running" can be observed however late the poll
    // comes.
    writeProgram("drive", "repeat forever\nprint driving\nwait 10\nend\n");
    start();
    EXPECT_EQ(getArray("/data/program"),
              (QJsonArray{QJsonObject{{"id", 1}, {"name", "drive"}, {"old", "drive"}, {"suffix", ""},
                                      {"action", "stopped"}}}));

    ASSERT_EQ(write("/data/startStopProgram", program("drive", "")), 200);
    ASSERT_TRUE(waitUntil([&] { return actions().value("drive.") == "running"; }));
    EXPECT_TRUE(waitUntil([&] { return outputLines().contains("driving"); }));
    // Start and stop are the same request; which one it means depends on whether that program is
    // running.
    ASSERT_EQ(write("/data/startStopProgram", program("drive", "")), 200);
    ASSERT_TRUE(waitUntil([&] { return actions().value("drive.") == "stopped"; }));

    EXPECT_EQ(write("/data/renameprogram",
                    json(QJsonArray{QJsonObject{{"name", "cruise"}, {"old", "drive"}, {"suffix", ""}}})),
              200);
    EXPECT_EQ(files(), QStringList{"cruise"});
    EXPECT_EQ(write("/data/remove", program("cruise", "")), 200);
    EXPECT_EQ(files(), QStringList());
    EXPECT_EQ(write("/data/remove", program("cruise", "")), 400);
}

// Checks the exact command line, first without and then with an output interval.
TEST_F(Programs, InterpreterArguments)
{
    // A fake interpreter that records its arguments and stays until killed.
    const QString argsFile = varnod.dir() + "/args.txt";
    const QString fake = varnod.dir() + "/fake-tessel.sh";
    // Writes one argument per line. exec turns the shell into the sleep process, so ending the
    // process varnod started leaves no separate sleep behind.
    ASSERT_TRUE(varnod.writeFile("fake-tessel.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile.toUtf8() +
                                                        "'\nexec sleep 60\n"));
    ASSERT_TRUE(QFile::setPermissions(fake, QFile::permissions(fake) | QFileDevice::ExeOwner));
    varnod.settings["Tessel/path"] = fake;
    writeProgram("p.prog", "");

    // The order matters: the settings last from one round to the next, and the interval is not
    // removed again once it is set.
    for (const char* interval : {"", "5"}) {
        SCOPED_TRACE(interval);
        if (*interval) {
            varnod.settings["Tessel/globalVariableOutputInterval"] = interval;
        }
        // Without this the second round could find the file of the first and compare old
        // arguments.
        QFile::remove(argsFile);
        start();
        ASSERT_EQ(write("/data/startStopProgram", program("p")), 200);
        ASSERT_TRUE(waitUntil([&] { return actions().value("p.prog") == "running"; }));
        // The program may be listed as running before the script has written its file. A missing
        // file has size 0, so this covers both a late and an empty one.
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(argsFile).size() > 0; }));
        QFile f(argsFile);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray expected = QByteArray(*interval ? "--global-variable-output-interval\n5\n" : "") +
                                    "-f\n" + path("p.prog").toUtf8() + "\n";
        EXPECT_EQ(f.readAll(), expected);

        ASSERT_EQ(write("/data/startStopProgram", program("p")), 200);
        EXPECT_TRUE(waitUntil([&] { return actions().value("p.prog") == "stopped"; }));
        // Ends varnod so that the next round can start it again with the added setting.
        EXPECT_EQ(varnod.stop(), 0);
    }
}

// Follows several programs through one varnod: one that ends by itself, one that is replaced by
// another, one that is stopped by request and one that still runs when varnod stops.
TEST_F(Programs, RunsProgramsWithOutputAndVariables)
{
    varnod.settings["Tessel/outputMaxSize"] = "4";
    varnod.settings["Tessel/globalVariableOutputInterval"] = "20";
    writeProgram("count.prog", "set robot kestro\nrepeat 10\nadd i 1\nprint line $i\nend\nset speed 0.5\n");
    writeProgram("loop.prog", "repeat forever\nadd n 1\nprint loop $n\nwait 10\nend\n");
    writeProgram("other.prog", "repeat forever\nprint other\nwait 10\nend\n");
    start();

    EXPECT_EQ(getArray("/data/tesselout"), QJsonArray());
    EXPECT_EQ(getArray("/data/globalvars"), QJsonArray());

    // A program that ends by itself: the last lines and the final variables.
    ASSERT_EQ(write("/data/startStopProgram", program("count")), 200);
    ASSERT_TRUE(waitUntil([&] { return varnod.logText().contains("exitcode = 0"); }));
    EXPECT_EQ(actions().value("count.prog"), "stopped");
    EXPECT_EQ(outputLines(), (QStringList{"line 7", "line 8", "line 9", "line 10"}));
    // Sorted by name and not by the order of assignment, in which robot came first. The values are
    // strings, even for numbers.
    const QJsonArray vars{
        QJsonObject{{"id", 1}, {"name", "i"}, {"value", "10"}},
        QJsonObject{{"id", 2}, {"name", "robot"}, {"value", "kestro"}},
        QJsonObject{{"id", 3}, {"name", "speed"}, {"value", "0.5"}},
    };
    EXPECT_EQ(getArray("/data/globalvars"), vars);

    // A running program is listed as running and reports as it goes.
    ASSERT_EQ(write("/data/startStopProgram", program("loop")), 200);
    ASSERT_TRUE(waitUntil([&] { return actions().value("loop.prog") == "running"; }));
    // loop.prog has a single variable, so a size of 1 also shows that the three variables of
    // count.prog are gone.
    ASSERT_TRUE(waitUntil([&] { return getArray("/data/globalvars").size() == 1; }));
    EXPECT_EQ(getArray("/data/globalvars")[0].toObject()["name"], "n");
    ASSERT_TRUE(waitUntil([&] { return outputLines().size() == 4; }));
    EXPECT_TRUE(outputLines()[0].startsWith("loop "));

    // Starting a second program ends the first.
    ASSERT_EQ(write("/data/startStopProgram", program("other")), 200);
    ASSERT_TRUE(waitUntil([&] { return actions().value("other.prog") == "running"; }));
    EXPECT_EQ(actions(), (QMap<QString, QString>{
                             {"count.prog", "stopped"}, {"loop.prog", "stopped"}, {"other.prog", "running"}}));
    // Waits until all four places hold the new program's line, so no line of loop.prog may be
    // left.
    ASSERT_TRUE(waitUntil([&] { return outputLines() == fourTimes("other"); }));

    // The same request again stops it.
    ASSERT_EQ(write("/data/startStopProgram", program("other")), 200);
    ASSERT_TRUE(waitUntil([&] { return actions().value("other.prog") == "stopped"; }));
    // Stopping a program keeps its last output readable.
    EXPECT_EQ(outputLines(), fourTimes("other"));

    EXPECT_EQ(write("/data/startStopProgram", "{\"name\""), 400);

    // Stopping varnod ends a program that still runs.
    ASSERT_EQ(write("/data/startStopProgram", program("loop")), 200);
    ASSERT_TRUE(waitUntil([&] { return actions().value("loop.prog") == "running"; }));
    QList<qint64> children;
    // The condition also fills children for the check after the stop. It is fatal when no single
    // child turns up, since children[0] is used there.
    ASSERT_TRUE(waitUntil([&] {
        children = childrenOf(varnod.pid());
        return children.size() == 1;
    }));
    EXPECT_EQ(varnod.stop(), 0);
    // The entry in /proc disappears only after the process has ended and been waited for, so this
    // rules out a zombie as well.
    EXPECT_FALSE(QFile::exists("/proc/" + QString::number(children[0])));
    EXPECT_TRUE(varnod.logText().contains(" ScriptRunner::startProcess " + interpreterPath() + " --global-variable-output-interval 20 -f " + path("loop.prog")));
}

// A start that fails must put the program back to "stopped". If it still counted as running, the
// second request would be taken as a stop and no second start line or error would be logged.
TEST_F(Programs, AMissingInterpreterLeavesTheProgramStartable)
{
    varnod.settings["Tessel/path"] = varnod.dir() + "/no-such-interpreter";
    writeProgram("p.prog", "print p\n");
    start();
    // Has no interval option, because this test leaves that setting out.
    const QString startLine = " ScriptRunner::startProcess " + varnod.dir() + "/no-such-interpreter -f " + path("p.prog");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(write("/data/startStopProgram", program("p")), 200);
        // Each request starts again rather than stopping a process that
        // never ran.
        ASSERT_TRUE(waitUntil([&] { return varnod.logText().count("ScriptRunner::on_process_error") >= attempt; }))
            << varnod.logText().toStdString();
        // The count is exact, so a failed start must not be retried without a new request.
        EXPECT_EQ(varnod.logText().count(startLine), attempt);
        EXPECT_TRUE(waitUntil([&] { return actions().value("p.prog") == "stopped"; }));
    }
    EXPECT_EQ(varnod.stop(), 0);
}

} // namespace
