#pragma once
// The HTTP library puts no time limit on a request: a client that sends its
// headers or its body a byte at a time keeps its connection, and a file
// descriptor, for as long as it likes (it holds no worker thread, since the
// library reads asynchronously). The watchdog closes such connections.
//
// Every second it looks at the TCP connections accepted on the listener's
// port and shuts down each one on which the daemon has sent nothing for
// longer than the limit: the client has not completed a request in that
// time, or has sat idle. Replies that take long (streams) send something
// more often than that.

#include <QString>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

class ConnectionWatchdog
{
public:
    ConnectionWatchdog(int port, std::chrono::milliseconds limit,
                       std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~ConnectionWatchdog();
    ConnectionWatchdog(const ConnectionWatchdog&) = delete;
    ConnectionWatchdog& operator=(const ConnectionWatchdog&) = delete;

    // Looks at the connections once; now in milliseconds of a steady clock.
    // Returns how many it closed. (The thread calls it every interval.)
    int scan(qint64 nowMs);

private:
    struct Watched
    {
        unsigned long long inode = 0; // tells a reused descriptor apart
        qint64 quietSince = 0;        // when the daemon last sent on it
        unsigned long long sent = 0;  // bytes the daemon had sent then
    };

    void run();

    const int port;
    const std::chrono::milliseconds limit;
    const std::chrono::milliseconds interval;
    std::map<int, Watched> watched; // by descriptor; the watchdog's thread only
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};
