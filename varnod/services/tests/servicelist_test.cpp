/*
 * The JSON service list is checked as a whole here: groups with their services as children, joined
 * from two scripts and a directory. One script prints the services of the group named in its
 * argument, the other prints the states of units, and the entries in the "units" directory affect
 * the activation value. The fixture points the settings at an empty directory, tests fill it and
 * write the scripts, and serviceList() then returns the body to compare.
 */
#include "fakescripts.h"
#include "qt_print.h"
#include "servicelist.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// With a null activation the key is left out altogether, as expected for instances of a template.
// States that are not known are different: they stay in the object as empty strings.
QJsonObject entry(const char* name, int id, const char* load, const char* active, const char* sub,
                  const char* activation = nullptr)
{
    QJsonObject e{{"name", name}, {"id", id}, {"load", load}, {"active", active}, {"sub", sub}};
    if (activation) {
        e.insert("activation", activation);
    }
    return e;
}

QJsonArray parseArray(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << body.toStdString();
    EXPECT_TRUE(doc.isArray()) << body.toStdString();
    return doc.array();
}

class ServiceListTest : public FakeScriptTest
{
protected:
    // The base class is set up first, then the unit directory is added, so a test starts without
    // unit files and creates only those it needs.
    void SetUp() override
    {
        FakeScriptTest::SetUp();
        ASSERT_TRUE(QDir(dir.path()).mkpath("units"));
        values["Services/unitpath"] = path("units");
    }

    // The file stays empty, because the tests depend only on its presence and on it not being a
    // link.
    void writeUnit(const QString& name) const
    {
        QFile unit(path("units/" + name + ".service"));
        ASSERT_TRUE(unit.open(QIODevice::WriteOnly));
    }

    // The target need not exist, which allows dangling links.
    void linkUnit(const QString& name, const QString& target) const
    {
        ASSERT_TRUE(QFile::link(target, path("units/" + name + ".service")));
    }
};

TEST_F(ServiceListTest, GroupsIdsTemplatesAndActivation)
{
    // "gettyx" shares letters with the template but lacks the "@", so it is no instance of
    // "getty@" and appears nowhere in the result.
    values["Scripts/servicestate"] = writeScript("state.sh", R"(cat <<'END'
  callod.service loaded active running Callod
  getty@tty1.service loaded active running Getty
* getty@tty2.service loaded failed failed Getty
  gettyx.service loaded active running Other
  master.service loaded inactive dead Master
  worker@a.service loaded active running Worker
END)");
    // The blank line after "callod" yields no entry and uses up no id. The third group matches no
    // branch and prints nothing.
    values["Scripts/listservices"] = writeRecordingScript("list.sh", "listargs", R"(case "$1" in
kestro-daemons) printf 'callod\n\ngetty@\nvarnod\n' ;;
kestro-smartsoft-master) printf 'master\nworker@\n' ;;
esac)");
    writeUnit("callod");
    linkUnit("varnod", "/dev/null");                // masked: a link
    linkUnit("master", path("units/missing.unit")); // a dangling link counts too

    // Ids run on across groups, with instances counted too: the first group takes 1 to 5, so
    // "master" gets 6. Activation is "false" for the two links and "true" for the plain file, and
    // also for the templates, which have no entry in the directory.
    const QJsonArray expected{
        QJsonObject{{"name", "kestro-daemons"},
                    {"_children",
                     QJsonArray{
                         entry("callod", 1, "loaded", "active", "running", "true"),
                         entry("getty@", 2, "", "", "", "true"),
                         entry("getty@tty1", 3, "loaded", "active", "running"),
                         entry("getty@tty2", 4, "loaded", "failed", "failed"),
                         entry("varnod", 5, "", "", "", "false"),
                     }}},
        // Templates of the other groups show no instances; the empty third
        // group is left out.
        QJsonObject{{"name", "smartsoft-master"},
                    {"_children",
                     QJsonArray{
                         entry("master", 6, "loaded", "inactive", "dead", "false"),
                         entry("worker@", 7, "", "", "", "true"),
                     }}},
    };
    const QByteArray body = serviceList();
    EXPECT_EQ(parseArray(body), expected) << body.toStdString();
    // The three list scripts run side by side: each group is asked for once.
    QStringList groupArguments = QString::fromUtf8(readFile("listargs")).split('\n', Qt::SkipEmptyParts);
    // Scripts running at once may record their arguments in any order, so the lines are sorted
    // before comparing.
    groupArguments.sort();
    EXPECT_EQ(groupArguments, QStringList({"kestro-daemons", "kestro-smartsoft-master", "kestro-smartsoft-slave"}));
}

TEST_F(ServiceListTest, TemplateIsNotRepeatedAsItsOwnInstance)
{
    // The states include a line for "getty@" itself, which also begins with the template's name.
    // It must fill the template's own row, id 1, and not come back as an instance below it.
    values["Scripts/servicestate"] = writeScript(
        "state.sh", "echo 'getty@.service loaded active running Getty'\n"
                    "echo 'getty@tty1.service loaded active running Getty'");
    values["Scripts/listservices"] =
        writeScript("list.sh", "[ \"$1\" = kestro-daemons ] && echo 'getty@'");
    const QJsonArray groups = parseArray(serviceList());
    // Stops the test before groups[0] is read from an empty array.
    ASSERT_EQ(groups.size(), 1);
    const QJsonArray children = groups[0].toObject()["_children"].toArray();
    EXPECT_EQ(children, (QJsonArray{entry("getty@", 1, "loaded", "active", "running", "true"),
                                    entry("getty@tty1", 2, "loaded", "active", "running")}));
}

TEST_F(ServiceListTest, WithoutScriptsTheListIsEmpty)
{
    EXPECT_EQ(parseArray(serviceList()), QJsonArray());
    EXPECT_TRUE(listServices("kestro-daemons").isEmpty());

    // States without lists show nothing either.
    values["Scripts/servicestate"] =
        writeScript("state.sh", "echo 'ssh.service loaded active running OpenSSH'");
    EXPECT_EQ(parseArray(serviceList()), QJsonArray());
}

} // namespace
