// Time from OmniDrive::setVelocity() on the client to the simulated drive
// taking the command, over loopback TCP: the robot's server runs on this
// process's main thread (as in callod), the client library on its own I/O
// thread, and a third thread issues the commands.
//
//   drive_latency_bench [commands=10000] [interval_us=500]
//
// Exits 1 when it could not connect, when no command arrived (nothing
// measured) or when commands were lost.

#include "zor/kestro/api2/all.h"
#include "zor/kestro/rpc/server.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    const int commands = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int intervalUs = argc > 2 ? std::atoi(argv[2]) : 500;
    QCoreApplication app(argc, argv);

    zor::kestro::rpc::Server server;
    server.setParameter(QStringLiteral("~/Network/address"), QStringLiteral("127.0.0.1"));
    server.init();
    server.setPort(0);
    if (!server.listen(false)) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::vector<double> latenciesUs;
    latenciesUs.reserve(size_t(commands));
    server.setVelocityCommandObserver([&](const zor::kestro::rpc::Server::VelocityCommand& c) {
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        if (c.clientStamp >= 0) {
            latenciesUs.push_back(double(now - c.clientStamp) / 1000.0);
        }
        if (int(latenciesUs.size()) == commands) {
            QCoreApplication::quit();
        }
    });

    zor::kestro::api2::Com com("latency bench");
    com.setAddress(("127.0.0.1:" + std::to_string(server.serverPort())).c_str());
    zor::kestro::api2::OmniDrive drive;
    std::atomic<bool> connected{false};
    std::thread commander([&] {
        com.connectToServer(true);
        connected = com.isConnected();
        if (!connected) {
            return;
        }
        for (int i = 0; i < commands; ++i) {
            drive.setVelocity(0.001f * float(i % 100), 0.0f, 0.0f);
            std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
        }
    });
    // Give up if commands get lost.
    QTimer::singleShot(std::max(30000, commands * intervalUs / 1000 * 3), &app,
                       &QCoreApplication::quit);
    QCoreApplication::exec();
    commander.join();
    if (!connected) {
        std::fprintf(stderr, "could not connect\n");
        return 1;
    }

    std::vector<double> sorted = latenciesUs;
    std::sort(sorted.begin(), sorted.end());
    std::printf("setVelocity -> simulated drive over loopback TCP\n");
    std::printf("commands sent %d, received %zu, one every %d us\n", commands, sorted.size(),
                intervalUs);
    zor::kestro::api2::shutdown();
    if (sorted.empty()) {
        std::printf("no command reached the simulated drive: nothing measured\n");
        return 1;
    }
    auto percentile = [&](double p) {
        return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
    };
    std::printf("p50 %.1f us  p90 %.1f us  p99 %.1f us  max %.1f us\n", percentile(0.50),
                percentile(0.90), percentile(0.99), sorted.back());
    if (int(sorted.size()) < commands) {
        // The figures above leave out the lost commands, which never arrived.
        std::printf("%d commands were lost: goal NOT met\n", commands - int(sorted.size()));
        return 1;
    }
    std::printf("goal p99 <= 1000 us: %s\n", percentile(0.99) <= 1000.0 ? "met" : "NOT met");
    return 0;
}
