/*
 * Lays out the test daemon's folder and passes HTTP requests on to its port. Fill settings before
 * start(), which writes them to the file that -conf= names and only then launches the program.
 */
#include "varnodprocess.h"

#include <QDir>

namespace e2e {

VarnodProcess::VarnodProcess(const QString& program)
    : DaemonProcess(QStringLiteral("varnod"), program)
{
    // Made here so that -resourcepath= names an existing folder even when a test writes no
    // resource.
    QDir(dir()).mkpath("www");
}

QString VarnodProcess::confPath() const { return dir() + "/varnod.conf"; }
QString VarnodProcess::resourceDir() const { return dir() + "/www"; }

bool VarnodProcess::writeResource(const QString& relativePath, const QByteArray& content)
{
    return writeFile("www/" + relativePath, content);
}

bool VarnodProcess::start(const QStringList& extraArgs, int timeoutMs)
{
    if (!writeSettingsFile("varnod.conf", settings)) {
        return false;
    }
    // extraArgs come last, after the three fixed options.
    return launch(QStringList{"-conf=" + confPath(), "-httpserver=127.0.0.1:" + QString::number(port()),
                              "-resourcepath=" + resourceDir()}
                      + extraArgs,
                  timeoutMs);
}

HttpReply VarnodProcess::get(const std::string& target, int timeoutMs) const
{
    // Sends an empty body and no extra headers; request() takes both.
    return httpRequest(port(), "GET", target, std::string(), {}, timeoutMs);
}

HttpReply VarnodProcess::request(const std::string& method, const std::string& target,
                                 const std::string& body, const std::vector<std::string>& extraHeaders,
                                 int timeoutMs) const
{
    return httpRequest(port(), method, target, body, extraHeaders, timeoutMs);
}

} // namespace e2e
