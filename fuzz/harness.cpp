/*
 * Builds the environment that fuzz targets run in, looks targets up by name and controls the
 * process-wide Qt message handler. Environment creates its directories, points the global settings
 * into them and then creates the runner from those settings. Quieting and capturing both go
 * through one shared DebugHook, whose handler is installed on first use and stays installed. After
 * that, DebugCapture and setDebugOutputQuiet() only change the hook's state under its mutex.
 */
#include "harness.h"

#include "scriptrunner.h"
#include "settings.h"
#include "targets.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTextCodec>

#include <cstdio>

namespace fuzz {

namespace {

// State of the debug output hook; the Qt message handler is process-wide.
struct DebugHook
{
    QMutex mutex;
    QString captured;
    int captures = 0;
    bool quiet = false;
    QtMessageHandler previous = nullptr;
};

DebugHook& debugHook()
{
    static DebugHook hook;
    return hook;
}

void debugHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    DebugHook& hook = debugHook();
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&hook.mutex);
        if (hook.captures > 0) {
            hook.captured += message;
            hook.captured += QLatin1Char('\n');
        }
        // Collecting comes first, so quiet mode hides debug messages from the console but not from
        // a capture. Other message types still pass through.
        if (hook.quiet && type == QtDebugMsg) {
            return;
        }
        // Copied so that the call below runs without the lock; a previous handler that logs a
        // message itself would otherwise block on this non-recursive mutex.
        previous = hook.previous;
    }
    if (previous) {
        previous(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
}

void installDebugHandler()
{
    // Installing a second time would return debugHandler itself as the previous handler, and each
    // message would then call it without end.
    static bool installed = false;
    if (!installed) {
        debugHook().previous = qInstallMessageHandler(debugHandler);
        installed = true;
    }
}

} // namespace

Environment::Environment()
{
    if (!dir.isValid()) {
        return;
    }
    // The readers decode text in the locale's encoding; fix it so that a run
    // does not depend on the environment it is started from.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    root = dir.path();
    configDir = path("conf");
    programDir = path("programs");
    if (!QDir().mkpath(configDir) || !QDir().mkpath(programDir) || !QDir().mkpath(path("units"))
        || !QDir().mkpath(path("other"))) {
        return;
    }

    settings.values.clear();
    QMap<QString, QString>& s = settings.values;
    s["General/configpath"] = configDir;
    s["Tessel/programpath"] = programDir;
    s["Tessel/path"] = path("no-interpreter");
    s["Tessel/outputMaxSize"] = "20";
    s["NetworkManager/eth0"] = path("eth0.nmconnection");
    s["NetworkManager/legacyiface"] = path("interfaces");
    s["NetworkManager/hostapd"] = path("hostapd.conf");
    s["NetworkManager/wlan0"] = path("wlan0.nmconnection");
    s["Services/unitpath"] = path("units");
    // Present and empty: nothing is ever started.
    for (const char* key : {"Scripts/configureeth", "Scripts/configurewlan", "Scripts/reloadconfig",
                            "Scripts/servicestate", "Scripts/listservices",
                            "Scripts/startstopservice", "Scripts/enableservice",
                            "Scripts/systemctl", "Scripts/wlan0available"}) {
        s[QString::fromLatin1(key)] = QString();
    }

    // Reads the settings filled in above, so it has to follow them. On the early returns runner
    // stays null and valid stays false.
    runner = new ScriptRunner(VarnodOptions::fromSettings(settings.values).tessel);
    installDebugHandler();
    valid = true;
}

Environment::~Environment()
{
    // The directory is removed after this, when the dir member is destroyed.
    delete runner;
}

QString Environment::path(const QString& name) const
{
    return root + QLatin1Char('/') + name;
}

bool Environment::writeFile(const QString& name, const QByteArray& bytes) const
{
    QFile file(path(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    return written;
}

const std::vector<Target>& targets()
{
    // Built on the first call and unchanged afterwards, so the pointers that findTarget() returns
    // stay valid.
    static const std::vector<Target> all = {
        {"conf_read", confRead},
        {"conf_rewrite", confRewrite},
        {"rpc_frame", rpcFrame},
        {"eth_file", ethFile},
        {"wlan_files", wlanFiles},
        {"service_states", serviceStates},
        {"tessel_output", tesselOutput},
        {"json_login", jsonLogin},
        {"json_config", jsonConfig},
        {"json_programs", jsonPrograms},
        {"json_robot", jsonRobot},
        {"json_network", jsonNetwork},
        {"json_services", jsonServices},
    };
    return all;
}

const Target* findTarget(const QString& name)
{
    for (const Target& target : targets()) {
        if (name == QLatin1String(target.name)) {
            return &target;
        }
    }
    return nullptr;
}

DebugCapture::DebugCapture()
{
    installDebugHandler();
    DebugHook& hook = debugHook();
    QMutexLocker lock(&hook.mutex);
    // Only the outermost capture starts with an empty text; a nested one shares the buffer and
    // sees what was collected before it.
    if (hook.captures++ == 0) {
        hook.captured.clear();
    }
}

DebugCapture::~DebugCapture()
{
    DebugHook& hook = debugHook();
    QMutexLocker lock(&hook.mutex);
    if (--hook.captures == 0) {
        hook.captured.clear();
    }
}

QString DebugCapture::text() const
{
    DebugHook& hook = debugHook();
    QMutexLocker lock(&hook.mutex);
    return hook.captured;
}

void setDebugOutputQuiet(bool quiet)
{
    installDebugHandler();
    DebugHook& hook = debugHook();
    QMutexLocker lock(&hook.mutex);
    hook.quiet = quiet;
}

QStringList splitLines(const QString& text)
{
    // Without this, split() would turn an empty text into one empty line.
    if (text.isEmpty()) {
        return {};
    }
    QStringList lines = text.split(QLatin1Char('\n'));
    // The piece after the last line feed is a line only when it is not empty;
    // it has no terminator, so a CR at its end is its own.
    const bool lastTerminated = text.endsWith(QLatin1Char('\n'));
    if (lastTerminated) {
        lines.removeLast();
    }
    for (int i = 0; i < lines.size(); ++i) {
        // For "a\r\nb\r" the result is "a" and "b\r": the first CR belongs to a terminator, while
        // the last has no line feed after it. At most one CR is removed from a line.
        if ((i + 1 < lines.size() || lastTerminated) && lines[i].endsWith(QLatin1Char('\r'))) {
            lines[i].chop(1);
        }
    }
    return lines;
}

} // namespace fuzz
