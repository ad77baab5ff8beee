// Camera images per second delivered to one client at 640 x 480 with the
// simulated camera at 60 frames per second, and the CPU spent per image by
// callod (render + JPEG + send) and by the client (receive + hand-out copy).
//
//   camera_rate_bench [seconds=10] [fps=60]
//
// Exits 1 when callod did not start or ended during the run, or when no image
// arrived: then nothing was measured.

#include "callodfixture.h"
#include "cpu.h"

#include "zor/kestro/api2/all.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const QString fps = QString::fromLatin1(argc > 2 ? argv[2] : "60");
    if (seconds < 1) {
        std::fprintf(stderr, "usage: camera_rate_bench [seconds=10] [fps=60]\n");
        return 2;
    }
    QCoreApplication app(argc, argv);

    platformtest::Callod callod;
    callod.parameters.insert(QStringLiteral("Camera/fps"), fps);
    callod.parameters.insert(QStringLiteral("Camera/width"), QStringLiteral("640"));
    callod.parameters.insert(QStringLiteral("Camera/height"), QStringLiteral("480"));
    if (!callod.start({})) {
        std::fprintf(stderr, "callod did not start\n");
        return 1;
    }
    zor::kestro::api2::Com com("camera bench");
    com.setAddress(callod.address().c_str());
    com.connectToServer(true);
    zor::kestro::api2::Camera camera(com.id());
    camera.setJPGDecodingEnabled(false);
    std::vector<unsigned char> storage(1048575);
    unsigned char* buffer = storage.data();

    auto grab = [&](int ms) {
        int images = 0;
        unsigned long long bytes = 0;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            unsigned w, h, size = 0;
            if (camera.isNewImageAvailable()
                && camera.getImage(&buffer, unsigned(storage.size()), &w, &h, &size)) {
                ++images;
                bytes += size;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return std::make_pair(images, bytes);
    };
    grab(1000);  // warm up

    const double serverCpu0 = bench::processCpuSeconds(callod.pid());
    const double clientCpu0 = bench::ownCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    const auto [images, bytes] = grab(seconds * 1000);
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const double serverCpu1 = bench::processCpuSeconds(callod.pid());
    const double clientCpu = bench::ownCpuSeconds() - clientCpu0;
    // stop() answers -1 for a callod that is no longer running.
    const int callodExit = callod.stop();
    const double serverCpu = serverCpu1 - serverCpu0;
    zor::kestro::api2::shutdown();

    std::printf("camera 640x480 at %s fps, one client, %.1f s\n", qPrintable(fps), elapsed);
    std::printf("images delivered %d\n", images);
    if (callodExit != 0 || serverCpu0 < 0 || serverCpu1 < 0) {
        std::printf("callod ended during the run (exit %d): nothing measured\n", callodExit);
        return 1;
    }
    if (images == 0) {
        std::printf("no image arrived: nothing measured\n");
        return 1;
    }
    std::printf("%.1f images per second, %.1f KiB each on average\n", images / elapsed,
                double(bytes) / images / 1024.0);
    std::printf("callod CPU %.2f ms per image (%.1f %% of one core)\n", serverCpu * 1000.0 / images,
                serverCpu / elapsed * 100.0);
    std::printf("client CPU %.2f ms per image (%.1f %% of one core, includes the polling)\n",
                clientCpu * 1000.0 / images, clientCpu / elapsed * 100.0);
    return 0;
}
