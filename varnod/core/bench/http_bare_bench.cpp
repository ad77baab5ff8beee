// A bare cpprestsdk listener that answers from memory, the yardstick for
// varnod in http_bench.sh:
//
//   http_bare_bench <address> <static file> [threads]
//
// GET /data/userrole answers the bytes varnod answers for an admin; every
// other GET answers the static file's bytes (read once at start) as
// text/html. Runs until SIGTERM or SIGINT.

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
        std::cerr << "usage: http_bare_bench <address> <static file> [threads]\n";
        return 2;
    }
    const size_t threads = argc > 3 ? size_t(std::stoul(argv[3])) : 0;
    if (threads > 0) {
        crossplat::threadpool::initialize_with_threads(threads);
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string role = "{\n    \"role\": \"admin\"\n}\n";

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    http_listener listener{uri(argv[1])};
    listener.support(methods::GET, [&](http_request request) {
        const bool data = request.relative_uri().path() == "/data/userrole";
        request.reply(status_codes::OK, data ? role : file,
                      data ? "application/json; charset=utf-8" : "text/html; charset=utf-8")
            .then([](pplx::task<void> sent) {
                try {
                    sent.get();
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
