/*
 * Checks how start-up input becomes settings: arguments are parsed into a StartupOptions, a
 * settings file path is chosen, and the options are laid over a map of settings keyed
 * "Group/name". The last test covers how such a map is printed with its passwords hidden. Each
 * test builds its own input, but within the file search and override tests the later checks depend
 * on state left by the earlier ones.
 */
#include "qt_print.h"
#include "startup.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(StartupOptions, ArgumentsAreTestedInOrder)
{
    // One row per command line with the options expected from it. Verbosity is capped at 3
    // ("-vvvv") and the last flag replaces earlier ones, so "-vvv -v" gives 1. "-conf=" is removed
    // wherever it occurs, which turns "-conf=a-conf=b" into "ab". An unknown argument asks for
    // help and ends the parsing: after "bogus", verbosity stays 1 and "-daemon" has no effect.
    struct Case
    {
        QStringList arguments;
        int verbosity;
        bool daemon;
        bool help;
        QString conf;
        QString httpServer;
    } cases[] = {
        {{}, 0, false, false, "", ""},
        {{"-v"}, 1, false, false, "", ""},
        {{"-verbose"}, 1, false, false, "", ""},
        {{"-vv"}, 2, false, false, "", ""},
        {{"-vvvv"}, 3, false, false, "", ""},
        {{"-vvv", "-v"}, 1, false, false, "", ""},
        {{"-daemon"}, 0, true, false, "", ""},
        {{"-daemonize"}, 0, false, true, "", ""},
        {{"-x"}, 0, false, true, "", ""},
        {{"-conf=a.conf", "-conf=b.conf"}, 0, false, false, "b.conf", ""},
        {{"-conf=a-conf=b"}, 0, false, false, "ab", ""},
        {{"-conf="}, 0, false, false, "", ""},
        {{"-httpserver=127.0.0.1:8080", "-v"}, 1, false, false, "", "127.0.0.1:8080"},
        {{"-v", "bogus", "-daemon"}, 1, false, true, "", ""},
    };
    for (const Case& c : cases) {
        const StartupOptions options = parseStartupOptions(c.arguments);
        // All rows share the same assertions, so the joined arguments tell which row failed.
        const std::string name = c.arguments.join(' ').toStdString();
        EXPECT_EQ(options.verbosity, c.verbosity) << name;
        EXPECT_EQ(options.daemonMode, c.daemon) << name;
        EXPECT_EQ(options.showHelp, c.help) << name;
        EXPECT_EQ(options.confFile, c.conf) << name;
        EXPECT_EQ(options.httpServer, c.httpServer) << name;
    }
    const StartupOptions options = parseStartupOptions({"-kestro=10.0.0.1:12080", "-resourcepath=/srv/www"});
    EXPECT_EQ(options.kestro, "10.0.0.1:12080");
    EXPECT_EQ(options.resourcePath, "/srv/www");
}

TEST(StartupOptions, HelpHasElevenLines)
{
    const QStringList lines = startupHelpText().split('\n');
    // Must be an ASSERT: with fewer lines the indexing below would run out of range.
    ASSERT_EQ(lines.size(), 12); // eleven lines, each ended by a line feed
    EXPECT_EQ(lines[0], "varnod version 20190319");
    EXPECT_EQ(lines[10], "-conf=XXXX : where to find the configuration file (default /etc/kestro/varnod.conf)");
    EXPECT_TRUE(lines[11].isEmpty());
}

TEST(StartupSettings, SettingsFileSearch)
{
    QTemporaryDir dir;
    EXPECT_EQ(settingsFilePath("/x/my.conf", dir.path()), "/x/my.conf");
    // The new temporary directory is still empty, so the search falls back to the etc path
    // relative to it.
    EXPECT_EQ(settingsFilePath("", dir.path()), dir.path() + "/../etc/kestro/varnod.conf");
    // An empty file is enough, since only its existence changes the result.
    QFile local(dir.path() + "/varnod.conf");
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.close();
    EXPECT_EQ(settingsFilePath("", dir.path()), dir.path() + "/varnod.conf");
}

TEST(StartupSettings, OverridesAndResourcePath)
{
    QMap<QString, QString> values{{"General/resourcepath", "/from/file"}, {"Network/kestro", "file:1"}};
    StartupOptions options;
    // With no options set, the resource path from the file is still replaced by the default, while
    // the kestro address is kept and no httpserver key is added.
    applyStartupOverrides(values, options, "/cwd");
    EXPECT_EQ(values["General/resourcepath"], "/cwd/../opt/kestro/kestroweb");
    EXPECT_EQ(values["Network/kestro"], "file:1");
    EXPECT_FALSE(values.contains("Network/httpserver"));

    options.kestro = "robot:2";
    options.httpServer = "0.0.0.0:8080";
    options.resourcePath = "/www";
    applyStartupOverrides(values, options, "/cwd");
    EXPECT_EQ(values["General/resourcepath"], "/www");
    EXPECT_EQ(values["Network/kestro"], "robot:2");
    EXPECT_EQ(values["Network/httpserver"], "0.0.0.0:8080");
}

TEST(StartupSettings, ListingMasksPasswords)
{
    // QMap iterates in key order, so "A/b" is listed first although it is given last.
    const QMap<QString, QString> values{{"Login/operator", "op-secret"},
                                        {"Login/administrator", "adm-secret"},
                                        {"Metrics/token", "scrape-secret"},
                                        {"A/b", "1"}};
    EXPECT_EQ(settingsListing(values),
              "A/b = 1\nLogin/administrator = ***\nLogin/operator = ***\nMetrics/token = ***\n");
    // An empty password is shown as empty, not masked, so an unset one can be recognised.
    EXPECT_EQ(settingsListing({{"Login/operator", ""}}), "Login/operator = \n");
    // A password stored as a hash is masked just like plain text.
    const QString hash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2g";
    EXPECT_EQ(settingsListing({{"Login/administrator", hash}}), "Login/administrator = ***\n");
    EXPECT_EQ(printableSettings({{"Login/administrator", hash}}).value("Login/administrator"), "***");
}

} // namespace
