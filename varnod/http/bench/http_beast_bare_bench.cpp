// A bare Boost.Beast server that answers from memory, built the way varnod's
// HTTP edge is (one io_context run by a pool of threads, a strand per
// connection, beast::tcp_stream with a time limit, keep-alive): the
// yardstick of http_cpu_bench.sh for what the library itself costs.
//
//   http_beast_bare_bench <address> <static file> [threads] [data file]
//
// Same arguments and answers as http_bare_bench: <address> is
// http://HOST:PORT; GET /data/userrole answers the bytes varnod answers for
// an admin; with a data file, every other GET of a path that begins with
// /data/ answers that file's bytes as application/json; every other GET
// answers the static file's bytes as text/html. Threads 0 or absent: one per
// core. Runs until SIGTERM or SIGINT.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

struct Answers
{
    std::string file;
    std::string data;
    bool haveData = false;
    std::string role = "{\n    \"role\": \"admin\"\n}\n";
};

class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket socket, const Answers& answers)
        : stream(std::move(socket))
        , answers(answers)
    {
    }

    void read()
    {
        request = {};
        stream.expires_after(std::chrono::seconds(60));
        http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->close();
                return;
            }
            self->answer();
        });
    }

private:
    void answer()
    {
        const beast::string_view target = request.target();
        const beast::string_view path = target.substr(0, target.find('?'));
        const std::string* body = &answers.file;
        const char* type = "text/html; charset=utf-8";
        if (path == "/data/userrole") {
            body = &answers.role;
            type = "application/json; charset=utf-8";
        } else if (answers.haveData && path.starts_with("/data/")) {
            body = &answers.data;
            type = "application/json; charset=utf-8";
        }
        auto reply = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok,
                                                                                   request.version());
        reply->set(http::field::content_type, type);
        reply->body() = http::span_body<const char>::value_type(body->data(), body->size());
        reply->keep_alive(request.keep_alive());
        reply->prepare_payload();
        http::async_write(stream, *reply, [self = shared_from_this(), reply](beast::error_code ec, size_t) {
            if (ec || !reply->keep_alive()) {
                self->close();
                return;
            }
            self->read();
        });
    }

    void close()
    {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    const Answers& answers;
};

class Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener(net::io_context& io, tcp::endpoint endpoint, const Answers& answers)
        : io(io)
        , acceptor(net::make_strand(io))
        , answers(answers)
    {
        acceptor.open(endpoint.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(net::socket_base::max_listen_connections);
    }

    void accept()
    {
        acceptor.async_accept(net::make_strand(io), [self = shared_from_this()](beast::error_code ec,
                                                                                tcp::socket socket) {
            if (!ec) {
                std::make_shared<Session>(std::move(socket), self->answers)->read();
            }
            self->accept();
        });
    }

private:
    net::io_context& io;
    tcp::acceptor acceptor;
    const Answers& answers;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: http_beast_bare_bench <http://host:port> <static file> [threads] [data file]\n";
        return 2;
    }
    std::string address = argv[1];
    if (address.rfind("http://", 0) == 0) {
        address = address.substr(7);
    }
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        std::cerr << "the address needs a port\n";
        return 2;
    }
    const std::string host = address.substr(0, colon);
    const auto port = static_cast<unsigned short>(std::stoul(address.substr(colon + 1)));
    size_t threads = argc > 3 ? size_t(std::stoul(argv[3])) : 0;
    if (threads == 0) {
        threads = std::max(1u, std::thread::hardware_concurrency());
    }
    const auto readFile = [](const char* path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    Answers answers;
    answers.file = readFile(argv[2]);
    answers.haveData = argc > 4;
    if (answers.haveData) {
        answers.data = readFile(argv[4]);
    }

    net::io_context io;
    try {
        std::make_shared<Listener>(io, tcp::endpoint(net::ip::make_address(host), port), answers)->accept();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    net::signal_set stop(io, SIGTERM, SIGINT);
    stop.async_wait([&io](beast::error_code, int) { io.stop(); });
    std::cout << "listening at " << argv[1] << std::endl;
    std::vector<std::thread> pool;
    for (size_t i = 1; i < threads; ++i) {
        pool.emplace_back([&io] { io.run(); });
    }
    io.run();
    for (std::thread& thread : pool) {
        thread.join();
    }
    return 0;
}
