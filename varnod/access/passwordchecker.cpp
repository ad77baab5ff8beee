/*
 * Checks passwords one at a time on its own thread, fed by submit() through a bounded queue. Each
 * accepted check gets its answer, even during destruction, so whatever the callbacks use must
 * outlive this object.
 */
#include "passwordchecker.h"

#include "passwordhash.h"

PasswordChecker::PasswordChecker(int maxWaiting)
    : maxWaiting(maxWaiting)
    , thread([this] { run(); })
{
}

PasswordChecker::~PasswordChecker()
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

bool PasswordChecker::submit(const QString& client, const QString& given, const QString& configured,
                             std::function<void(bool)> done)
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        // unanswered includes the check being run: with maxWaiting 2, one runs, two wait and a
        // fourth is refused.
        if (stopping || unanswered > maxWaiting || (!client.isEmpty() && perClient.contains(client))) {
            return false;
        }
        ++unanswered;
        if (!client.isEmpty()) {
            perClient.insert(client);
        }
        waiting.push_back(Check{client, given, configured, std::move(done)});
    }
    wake.notify_one();
    return true;
}

void PasswordChecker::run()
{
    for (;;) {
        Check check;
        bool stop = false;
        {
            std::unique_lock<std::mutex> locker(mutex);
            wake.wait(locker, [this] { return stopping || !waiting.empty(); });
            if (waiting.empty()) {
                return;
            }
            check = std::move(waiting.front());
            waiting.pop_front();
            stop = stopping;
        }
        // Once stopping, the checks left are answered false without hashing, so that the join is
        // quick.
        const bool matches = !stop && passwordMatches(check.given, check.configured);
        {
            std::lock_guard<std::mutex> locker(mutex);
            --unanswered;
            // Released before done() runs, so the callback may submit for the same client again.
            perClient.remove(check.client);
        }
        check.done(matches);
    }
}
