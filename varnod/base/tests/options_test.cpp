#include "options.h"
#include "qt_print.h"

#include <QThread>
#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(VarnodOptions, ListenerAddress)
{
    struct Case
    {
        QMap<QString, QString> values;
        QString address;
    } cases[] = {
        {{}, "http://127.0.0.1:80"},
        {{{"Network/win_httpserver", ""}}, "http://127.0.0.1:80"},
        {{{"Network/win_httpserver", "http://0.0.0.0:8080"}}, "http://0.0.0.0:8080"},
        {{{"Network/httpserver", "127.0.0.1:9000"}, {"Network/win_httpserver", "http://0.0.0.0:8080"}},
         "http://127.0.0.1:9000"},
        {{{"Network/httpserver", "https://h:1"}}, "https://h:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listenerAddress(c.values), c.address);
        EXPECT_EQ(VarnodOptions::fromSettings(c.values).network.listenAddress, c.address);
    }
}

// Each parse rule: the value of the key in the settings file (null: absent)
// and the option it gives, compared as text.
TEST(VarnodOptions, EachKeyFollowsItsParseRule)
{
    using Field = std::function<QString(const VarnodOptions&)>;
    const Field threads = [](const VarnodOptions& o) { return QString::number(o.network.httpThreads); };
    const Field bodySize = [](const VarnodOptions& o) { return QString::number(o.network.maxBodySize); };
    const Field vxmax = [](const VarnodOptions& o) { return QString::number(double(o.drive.vxmax)); };
    const Field omegamax = [](const VarnodOptions& o) { return QString::number(double(o.drive.omegamax)); };
    const Field outputMaxSize = [](const VarnodOptions& o) { return QString::number(o.tessel.outputMaxSize); };
    const Field interval = [](const VarnodOptions& o) {
        return QString::number(o.tessel.globalVariableOutputInterval);
    };
    const Field programPath = [](const VarnodOptions& o) { return o.tessel.programPath; };
    const Field configPath = [](const VarnodOptions& o) { return o.general.configPath; };
    const Field systemctl = [](const VarnodOptions& o) { return o.services.systemctl; };
    const Field sessionTimeout = [](const VarnodOptions& o) { return QString::number(o.login.sessionTimeoutSeconds); };
    const Field allowedHosts = [](const VarnodOptions& o) { return o.network.allowedHosts.join('|'); };
    const Field rollback = [](const VarnodOptions& o) { return QString::number(o.networkSetup.rollbackTimeoutSeconds); };

    // One worker on two cores or fewer, else one per core.
    const int coreCount = QThread::idealThreadCount();
    const QString cores = QString::number(coreCount <= 2 ? 1 : coreCount);
    struct Case
    {
        const char* key;
        QString value;
        Field field;
        QString expected;
    } cases[] = {
        // A number from 1 to 256, else the number of cores.
        {"Network/httpthreads", QString(), threads, cores},
        {"Network/httpthreads", "", threads, cores},
        {"Network/httpthreads", "4", threads, "4"},
        {"Network/httpthreads", " 12 ", threads, "12"},
        {"Network/httpthreads", "0", threads, cores},
        {"Network/httpthreads", "-3", threads, cores},
        {"Network/httpthreads", "many", threads, cores},
        {"Network/httpthreads", "257", threads, cores},
        // A byte count above 0, else 64 MiB.
        {"Network/maxbodysize", QString(), bodySize, "67108864"},
        {"Network/maxbodysize", "1024", bodySize, "1024"},
        {"Network/maxbodysize", "0", bodySize, "67108864"},
        {"Network/maxbodysize", "lots", bodySize, "67108864"},
        // A speed limit: absent gives the default, no number gives 0.
        {"Omnidrive/vxmax", QString(), vxmax, "2"},
        {"Omnidrive/vxmax", "0.5", vxmax, "0.5"},
        {"Omnidrive/vxmax", "fast", vxmax, "0"},
        {"Omnidrive/vxmax", "nan", vxmax, "0"},
        {"Omnidrive/omegamax", QString(), omegamax, "3"},
        {"Omnidrive/omegamax", "0.25", omegamax, "0.25"},
        // A decimal number: absent gives the default, no number gives 0.
        {"Tessel/outputMaxSize", QString(), outputMaxSize, "20"},
        {"Tessel/outputMaxSize", "5", outputMaxSize, "5"},
        {"Tessel/outputMaxSize", "five", outputMaxSize, "0"},
        {"Tessel/globalVariableOutputInterval", QString(), interval, "0"},
        {"Tessel/globalVariableOutputInterval", "250", interval, "250"},
        // A text: absent gives the default, an empty value stays empty.
        {"Tessel/programpath", QString(), programPath, "/home/kestro/programs"},
        {"Tessel/programpath", "/srv/programs", programPath, "/srv/programs"},
        {"Tessel/programpath", "", programPath, "/home/kestro/programs"}, // never the root folder
        {"General/configpath", QString(), configPath, "/etc/kestro"},
        {"General/configpath", "", configPath, ""},
        {"Scripts/systemctl", QString(), systemctl, "systemctl"},
        // Seconds from 0 (never) to a week, else an hour.
        {"Login/sessiontimeout", QString(), sessionTimeout, "3600"},
        {"Login/sessiontimeout", "0", sessionTimeout, "0"},
        {"Login/sessiontimeout", "900", sessionTimeout, "900"},
        {"Login/sessiontimeout", "-1", sessionTimeout, "3600"},
        {"Login/sessiontimeout", "604801", sessionTimeout, "3600"},
        // Seconds from 0 (off) to an hour, else a minute.
        {"NetworkManager/rollbacktimeout", QString(), rollback, "60"},
        {"NetworkManager/rollbacktimeout", "0", rollback, "0"},
        {"NetworkManager/rollbacktimeout", "5", rollback, "5"},
        {"NetworkManager/rollbacktimeout", "3601", rollback, "60"},
        {"NetworkManager/rollbacktimeout", "soon", rollback, "60"},
        // Words separated by blanks or commas.
        {"Network/allowedhosts", QString(), allowedHosts, ""},
        {"Network/allowedhosts", " robot.lab, Robot.example  cart ", allowedHosts, "robot.lab|Robot.example|cart"},
    };
    for (const Case& c : cases) {
        QMap<QString, QString> values;
        if (!c.value.isNull()) {
            values[c.key] = c.value;
        }
        EXPECT_EQ(c.field(VarnodOptions::fromSettings(values)), c.expected)
            << c.key << " = " << c.value.toStdString();
    }
}

} // namespace
