#pragma once

#include <QSet>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Checks login passwords one at a time on a thread of its own. A hashed
// password takes about a quarter of a second and 64 MiB to check, so checks
// never run side by side and never hold an HTTP worker; a short queue takes
// what arrives meanwhile, and beyond it a check is refused at once. One
// client (address group) has at most one check in the queue, waiting or
// running, so that one client cannot fill it.
class PasswordChecker
{
public:
    explicit PasswordChecker(int maxWaiting);
    // Answers the checks still waiting with "no match" and ends the thread.
    ~PasswordChecker();
    PasswordChecker(const PasswordChecker&) = delete;
    PasswordChecker& operator=(const PasswordChecker&) = delete;

    // Queues a check of given against configured (see passwordMatches())
    // for client; done(matches) runs on the checker's thread. False, and
    // done is not called, when one check runs and maxWaiting more wait, or
    // when client has a check in the queue already (an empty client is not
    // limited).
    bool submit(const QString& client, const QString& given, const QString& configured,
                std::function<void(bool matches)> done);

private:
    struct Check
    {
        QString client;
        QString given;
        QString configured;
        std::function<void(bool)> done;
    };

    void run();

    const int maxWaiting;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Check> waiting;
    int unanswered = 0; // waiting, plus the one being checked
    QSet<QString> perClient; // the clients of those, where given
    bool stopping = false;
    std::thread thread;
};
