#pragma once
// Blocking HTTP/1.1 and raw TCP clients for end-to-end tests. Every call
// connects to 127.0.0.1 only and gives up after its time-out.

#include <map>
#include <string>
#include <vector>

namespace e2e {

struct HttpReply
{
    int status = 0;                             // 0: no complete reply arrived
    std::string contentType;                    // the Content-Type header, verbatim
    std::string body;                           // de-chunked body bytes
    std::map<std::string, std::string> headers; // names in lower case
    std::string raw;                            // everything the server sent
};

// Sends one request ("Connection: close", a Content-Length when a body is
// given) and reads the complete reply. target is sent as it stands, so it can
// carry any encoding a test wants. extraHeaders are full header lines without
// the line end; the Host header is "127.0.0.1:PORT" unless one of them is a
// Host header.
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body = std::string(),
                      const std::vector<std::string>& extraHeaders = {}, int timeoutMs = 10000);

// Sends the bytes as they are and returns what the server sends back until it
// closes the connection or timeoutMs pass without data.
std::string rawExchange(int port, const std::string& bytes, int timeoutMs = 5000);

// Connects, sends the bytes and closes at once without reading (a client that
// goes away in the middle of a request). False when the connection failed.
bool sendAndDisconnect(int port, const std::string& bytes);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// True as soon as a connection to 127.0.0.1:port succeeds, false after timeoutMs.
bool waitForPort(int port, int timeoutMs);

} // namespace e2e
