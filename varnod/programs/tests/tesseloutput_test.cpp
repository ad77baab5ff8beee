/*
 * Checks how text from the interpreter becomes variables and output lines. parseTesselOutput()
 * updates the variables and the line list it is given, so results build up across calls.
 * TesselLineBuffer comes before it and holds back an unfinished line until its end arrives, the
 * size limit is passed or takeRest() fetches it when the program ends.
 */
#include "tesseloutput.h"

#include <gtest/gtest.h>
#include "qt_print.h"

namespace {

using Vars = QMap<QString, QString>;

TEST(TesselOutput, SortsReportLinesFromOutputLines)
{
    // A report has the form "## name;;value ##". One character is dropped before the name and one
    // after the value, whether or not it is a space, so "##speed;;0.5##" gives "peed" and "0.". A
    // line that starts with ## but does not end with it counts as output.
    const struct
    {
        const char* what;
        QString chunk;
        Vars vars;
        QStringList output;
    } cases[] = {
        {"report", "## speed;;0.5 ##\n", {{"speed", "0.5"}}, {}},
        {"report with spaces in the value", "## name;;a b ##", {{"name", "a b"}}, {}},
        {"empty value", "## flag;; ##\n", {{"flag", ""}}, {}},
        {"three parts dropped", "## a;;b;;c ##\n", {}, {}},
        {"one part dropped", "## speed ##\n", {}, {}},
        {"only ## dropped", "##\n", {}, {}},
        {"#### dropped", "####\n", {}, {}},
        {"no spaces: first and last character lost", "##a;;b##\n", {{"", ""}}, {}},
        {"no spaces, longer", "##speed;;0.5##\n", {{"peed", "0."}}, {}},
        {"not ending in ##", "## speed;;1 #\n", {}, {"## speed;;1 #"}},
        {"text lines, empty lines dropped", "one\n\ntwo\r\n\nthree", {}, {"one", "two", "three"}},
        {"mixed", "a\n## x;;1 ##\nb\n## x;;2 ##\n## y;;3 ##\n", {{"x", "2"}, {"y", "3"}}, {"a", "b"}},
        {"empty chunk", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Vars vars;
        QStringList output;
        parseTesselOutput(c.chunk, vars, output, 20);
        EXPECT_EQ(vars, c.vars);
        EXPECT_EQ(output, c.output);
    }
}

TEST(TesselOutput, KeepsTheNewestLinesUpToTheLimit)
{
    Vars vars{{"kept", "1"}};
    QStringList output;
    for (int i = 1; i <= 20; ++i) {
        parseTesselOutput(QString("line %1\n").arg(i), vars, output, 20);
    }
    ASSERT_EQ(output.size(), 20);
    parseTesselOutput("line 21\n", vars, output, 20);
    ASSERT_EQ(output.size(), 20);
    EXPECT_EQ(output.first(), "line 2");
    EXPECT_EQ(output.last(), "line 21");

    // One chunk larger than the limit keeps its newest lines.
    parseTesselOutput("a\nb\nc\nd\n", vars, output, 3);
    EXPECT_EQ(output, (QStringList{"b", "c", "d"}));

    // A limit of zero or below keeps no output lines, yet a report in the same chunk still sets
    // its variable.
    for (int limit : {0, -4}) {
        SCOPED_TRACE(limit);
        output.clear();
        parseTesselOutput("a\nb\n## v;;2 ##\n", vars, output, limit);
        EXPECT_TRUE(output.isEmpty());
        EXPECT_EQ(vars.value("v"), "2");
    }
    EXPECT_EQ(vars.value("kept"), "1");
}

// Reads as a pipe delivers them, fed through the line buffer into the parser.
TEST(TesselOutput, LinesSplitAcrossReadsSurvive)
{
    Vars vars;
    QStringList output;
    TesselLineBuffer buffer;
    // Bytes are decoded after the buffer has joined them into lines, so a character split between
    // two reads stays whole.
    const auto read = [&](const QByteArray& bytes) {
        parseTesselOutput(QString::fromUtf8(buffer.append(bytes)), vars, output, 20);
    };
    read("## spe");
    read("ed;;1 ##\nfirst li");
    read("ne\r");
    read("\n## a;;");
    EXPECT_EQ(vars, (Vars{{"speed", "1"}}));
    EXPECT_EQ(output, QStringList{"first line"});
    read("2 ##\nsecond\nunfinished");
    EXPECT_EQ(vars, (Vars{{"speed", "1"}, {"a", "2"}}));
    EXPECT_EQ(output, (QStringList{"first line", "second"}));

    // The program ends: its last line counts without a line end.
    parseTesselOutput(QString::fromUtf8(buffer.takeRest()), vars, output, 20);
    EXPECT_EQ(output, (QStringList{"first line", "second", "unfinished"}));
    EXPECT_EQ(buffer.takeRest(), QByteArray());
}

TEST(TesselOutput, ALineWithoutEndIsHandedOutAtTheSizeLimit)
{
    TesselLineBuffer buffer;
    // A block of exactly the limit is still held back; two more bytes release everything without a
    // line end. The buffer then starts afresh, and clear() discards the pending b.
    const QByteArray block(TesselLineBuffer::maxPendingBytes, 'x');
    EXPECT_EQ(buffer.append(block), QByteArray());
    EXPECT_EQ(buffer.append("yz"), block + "yz");
    EXPECT_EQ(buffer.append("a\nb"), QByteArray("a\n"));
    buffer.clear();
    EXPECT_EQ(buffer.takeRest(), QByteArray());
}

} // namespace
