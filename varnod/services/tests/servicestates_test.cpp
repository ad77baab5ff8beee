/*
 * Parsing of the unit state listing is tested first on plain text, then through a configured
 * script. ServiceStates::parse() splits a line at white space and turns it into a record of load,
 * active and sub, kept in a map under the service name. The fixture tests call states(), which
 * runs the script named in the settings and gives an empty map when that run does not finish.
 */
#include "fakescripts.h"
#include "qt_print.h"
#include "servicestates.h"

#include <gtest/gtest.h>


namespace {

struct StateLine
{
    const char* line;
    const char* name;                  // nullptr: the line gives no record
    ServiceState state;
};

TEST(ServiceStatesParse, ColumnsOfOneLine)
{
    // Five parts are read as name, load, active, sub and description. With six the first is
    // dropped, be it empty, a marker or the unit name itself; "cron.service loaded active running
    // Regular background" thus gives the name "loaded". Four parts or seven give no record.
    const StateLine cases[] = {
        // Leading white space gives an empty first part, which is dropped.
        {"  ssh.service loaded active running OpenSSH", "ssh", {"loaded", "active", "running"}},
        {"\tssh.service   loaded\tactive  running OpenSSH", "ssh", {"loaded", "active", "running"}},
        // A marker column in front is dropped the same way.
        {"* cron.service loaded failed failed Cron", "cron", {"loaded", "failed", "failed"}},
        {"cron.service loaded active running Cron", "cron", {"loaded", "active", "running"}},
        // Every ".service" goes, not only a suffix.
        {"a.service.service loaded active exited A", "a", {"loaded", "active", "exited"}},
        {"getty@tty1.service loaded active running Getty", "getty@tty1", {"loaded", "active", "running"}},
        // A two-word description shifts the columns: the unit name is dropped.
        {"cron.service loaded active running Regular background", "loaded", {"active", "running", "Regular"}},
        // Three words of description, too few columns, blank lines: ignored.
        {"cron.service loaded active running Regular background jobs", nullptr, {}},
        {"  cron.service loaded active running Regular background", nullptr, {}},
        {"cron.service loaded active running", nullptr, {}},
        {"", nullptr, {}},
    };
    for (const StateLine& c : cases) {
        SCOPED_TRACE(c.line);
        const ServiceStateMap states = ServiceStates::parse(QByteArray(c.line) + "\n");
        if (!c.name) {
            // The message is built only when the check fails, so firstKey() is not called on an
            // empty map.
            EXPECT_TRUE(states.isEmpty()) << states.firstKey().toStdString();
            continue;
        }
        ASSERT_EQ(states.keys(), QStringList{c.name});
        const ServiceState s = states.value(c.name);
        EXPECT_EQ(s.load, c.state.load);
        EXPECT_EQ(s.active, c.state.active);
        EXPECT_EQ(s.sub, c.state.sub);
    }
}

TEST(ServiceStatesParse, WholeOutputLaterLineReplaces)
{
    const ServiceStateMap states = ServiceStates::parse(
        "  ssh.service loaded active running OpenSSH\n"
        "garbage\n"
        "b.service loaded inactive dead B\n"
        "ssh.service loaded failed failed OpenSSH");  // no final line feed
    // Keys come back sorted, so "b" precedes "ssh" although its line came later. The one-word line
    // is skipped, and the last line counts without its line feed.
    ASSERT_EQ(states.keys(), (QStringList{"b", "ssh"}));
    EXPECT_EQ(states.value("ssh").active, "failed");
    EXPECT_EQ(states.value("b").sub, "dead");
}

class ServiceStatesRead : public FakeScriptTest
{
};

TEST_F(ServiceStatesRead, RunsConfiguredScriptWithoutArguments)
{
    values["Scripts/servicestate"] = writeRecordingScript(
        "state.sh", "args", "echo '  ssh.service loaded active running OpenSSH'");
    const ServiceStateMap read = states();
    EXPECT_EQ(read.keys(), QStringList{"ssh"});
    // An empty file means the script ran without arguments; checking that it exists tells this
    // apart from a script that never ran.
    EXPECT_TRUE(exists("args"));
    EXPECT_EQ(readFile("args"), QByteArray());
}

TEST_F(ServiceStatesRead, UnconfiguredMissingOrSlowScriptGivesNothing)
{
    EXPECT_TRUE(states().isEmpty());

    values["Scripts/servicestate"] = path("missing.sh");
    EXPECT_TRUE(states().isEmpty());

    // The printed line is valid and would give an "ssh" record, but the output of a run that
    // exceeds the time limit is not used.
    values["Scripts/servicestate"] =
        writeScript("slow.sh", "echo 'ssh.service loaded active running OpenSSH'\nexec sleep 3");
    EXPECT_TRUE(states().isEmpty());
}

} // namespace
