// callod's CPU load with 10 connected clients at the default rates (state at
// 50 Hz to every client). With "devices" every client also binds a camera
// and a laser scanner, so that 15 images and 10 scans per second go to each.
//
//   callod_cpu_bench [seconds=10] [clients=10] [devices]
//
// Exits 1 when callod did not start or ended during the run, or when not
// every client connected: then nothing was measured.

#include "callodfixture.h"
#include "cpu.h"

#include "zor/kestro/api2/all.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace zor::kestro::api2;

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 10;
    const bool devices = argc > 3 && std::strcmp(argv[3], "devices") == 0;
    if (seconds < 1 || clients < 1) {
        std::fprintf(stderr, "usage: callod_cpu_bench [seconds=10] [clients=10] [devices]\n");
        return 2;
    }
    QCoreApplication app(argc, argv);

    platformtest::Callod callod;
    if (!callod.start({})) {
        std::fprintf(stderr, "callod did not start\n");
        return 1;
    }
    struct Client
    {
        std::unique_ptr<Com> com;
        std::unique_ptr<Odometry> odometry;
        std::unique_ptr<Camera> camera;
        std::unique_ptr<LaserRangeFinder> scanner;
    };
    std::vector<Client> all;
    all.resize(size_t(clients));
    for (Client& c : all) {
        c.com = std::make_unique<Com>("cpu bench");
        c.com->setAddress(callod.address().c_str());
        c.com->connectToServer(true);
        c.odometry = std::make_unique<Odometry>(c.com->id());
        if (devices) {
            c.camera = std::make_unique<Camera>(c.com->id());
            c.camera->setJPGDecodingEnabled(false);
            c.scanner = std::make_unique<LaserRangeFinder>(c.com->id());
        }
    }
    int connected = 0;
    for (Client& c : all) {
        connected += c.com->isConnected() ? 1 : 0;
    }
    // Pump the clients' events as varnod does, every 100 ms.
    auto pump = [&](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            for (Client& c : all) {
                c.com->processEvents();
            }
            QThread::msleep(100);
        }
    };
    pump(1000);

    const double cpu0 = bench::processCpuSeconds(callod.pid());
    QElapsedTimer wall;
    wall.start();
    pump(seconds * 1000);
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const double cpu1 = bench::processCpuSeconds(callod.pid());
    all.clear();
    // stop() answers -1 for a callod that is no longer running.
    const int callodExit = callod.stop();
    const double cpu = cpu1 - cpu0;

    std::printf("callod with %d connected clients%s, %.1f s\n", connected,
                devices ? " (camera and scanner bound on each)" : "", elapsed);
    shutdown();
    if (callodExit != 0 || cpu0 < 0 || cpu1 < 0) {
        std::printf("callod ended during the run (exit %d): nothing measured\n", callodExit);
        return 1;
    }
    if (connected < clients) {
        std::printf("only %d of %d clients connected: nothing measured\n", connected, clients);
        return 1;
    }
    std::printf("callod CPU %.2f s = %.1f %% of one core\n", cpu, cpu / elapsed * 100.0);
    std::printf("goal <= 10 %%: %s\n", cpu / elapsed * 100.0 <= 10.0 ? "met" : "NOT met");
    return 0;
}
