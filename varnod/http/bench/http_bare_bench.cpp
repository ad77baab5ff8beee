// A bare cpprestsdk listener that answers from memory, the yardstick for
// varnod in http_bench.sh and http_cpu_bench.sh:
//
//   http_bare_bench <address> <static file> [threads] [data file]
//
// GET /data/userrole answers the bytes varnod answers for an admin; with a
// data file, every other GET of a path that begins with /data/ answers that
// file's bytes as application/json; every other GET answers the static
// file's bytes as text/html. Both files are read once at start. Threads 0 or
// absent keeps the library's own pool size. Runs until SIGTERM or SIGINT.

#include <cpprest/http_listener.h>
#include <pplx/threadpool.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <unistd.h>

using namespace web;
using namespace web::http;
using namespace web::http::experimental::listener;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: http_bare_bench <address> <static file> [threads] [data file]\n";
        return 2;
    }
    const size_t threads = argc > 3 ? size_t(std::stoul(argv[3])) : 0;
    if (threads > 0) {
        crossplat::threadpool::initialize_with_threads(threads);
    }
    const auto readFile = [](const char* path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string file = readFile(argv[2]);
    const bool haveData = argc > 4;
    const std::string data = haveData ? readFile(argv[4]) : std::string();
    const std::string role = "{\n    \"role\": \"admin\"\n}\n";

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    http_listener listener{uri(argv[1])};
    listener.support(methods::GET, [&](http_request request) {
        const std::string path = request.relative_uri().path();
        pplx::task<void> sent;
        if (path == "/data/userrole") {
            sent = request.reply(status_codes::OK, role, "application/json; charset=utf-8");
        } else if (haveData && path.compare(0, 6, "/data/") == 0) {
            sent = request.reply(status_codes::OK, data, "application/json");
        } else {
            sent = request.reply(status_codes::OK, file, "text/html; charset=utf-8");
        }
        sent.then([](pplx::task<void> done) {
            try {
                done.get();
            } catch (...) {
            }
        });
    });
    try {
        listener.open().wait();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cout << "listening at " << argv[1] << std::endl;
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    listener.close().wait();
    return 0;
}
