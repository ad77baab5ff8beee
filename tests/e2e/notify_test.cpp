// Both daemons as systemd sees a Type=notify unit with a watchdog: the test
// owns the notification socket (NOTIFY_SOCKET) and a short watchdog period
// (WATCHDOG_USEC), and reads what each daemon reports from start to stop.

#include "callodprocess.h"
#include "e2e.h"

#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A datagram socket bound in a temporary folder, as systemd's notification
// socket; messages() collects what arrived.
class NotifySocket
{
public:
    NotifySocket()
    {
        path_ = dir_.path() + "/notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = path_.toLocal8Bit();
        if (fd_ >= 0 && size_t(name.size()) < sizeof(address.sun_path)) {
            std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
            bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool isBound() const { return bound_; }
    QString path() const { return path_; }

    // Reads messages until one holds the line, or the time is out; true when
    // it came. Every line read is kept in lines().
    bool waitFor(const QString& line, int timeoutMs = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd wanted{fd_, POLLIN, 0};
            if (::poll(&wanted, 1, int(left.count())) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                continue;
            }
            const QStringList received = QString::fromUtf8(buffer, int(got)).split('\n', Qt::SkipEmptyParts);
            lines_ += received;
            if (received.contains(line)) {
                return true;
            }
        }
    }

    const QStringList& lines() const { return lines_; }

private:
    QTemporaryDir dir_;
    QString path_;
    int fd_ = -1;
    bool bound_ = false;
    QStringList lines_;
};

void expectNotifications(e2e::DaemonProcess& daemon, NotifySocket& notify,
                         const std::function<bool()>& start)
{
    ASSERT_TRUE(notify.isBound());
    daemon.environment["NOTIFY_SOCKET"] = notify.path();
    daemon.environment["WATCHDOG_USEC"] = "200000"; // a ping every 100 ms
    ASSERT_TRUE(start());

    ASSERT_TRUE(notify.waitFor("READY=1")) << notify.lines().join(' ').toStdString();
    // Pings keep coming while the daemon runs.
    for (int i = 0; i < 3; ++i) {
        const int before = notify.lines().count("WATCHDOG=1");
        ASSERT_TRUE(notify.waitFor("WATCHDOG=1")) << notify.lines().join(' ').toStdString();
        EXPECT_GT(notify.lines().count("WATCHDOG=1"), before);
    }
    EXPECT_EQ(notify.lines().indexOf("READY=1"), 0) << notify.lines().join(' ').toStdString();

    EXPECT_EQ(daemon.stop(), 0);
    ASSERT_TRUE(notify.waitFor("STOPPING=1")) << notify.lines().join(' ').toStdString();
    EXPECT_EQ(notify.lines().count("READY=1"), 1);
}

TEST(ServiceNotify, VarnodReportsReadyPingsAndStopping)
{
    e2e::VarnodProcess varnod;
    NotifySocket notify;
    expectNotifications(varnod, notify, [&varnod] { return varnod.start(); });
}

TEST(ServiceNotify, CallodReportsReadyPingsAndStopping)
{
    e2e::CallodProcess callod;
    NotifySocket notify;
    expectNotifications(callod, notify, [&callod] { return callod.start(); });
}

} // namespace
