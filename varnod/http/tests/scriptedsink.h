#pragma once
// A stream sink for the tests of the live streams.

#include "httpmessage.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <mutex>

// The writing end of a stream whose connection the test drives: what is
// written stays pending until the test lets the connection take it, or is
// taken at once by a sink that keeps up.
class ScriptedSink : public StreamSink
{
public:
    explicit ScriptedSink(bool keepsUp)
        : keepsUp(keepsUp)
    {
    }

    bool write(const QByteArray& bytes) override
    {
        std::lock_guard<std::mutex> locker(mutex);
        writes.append(bytes);
        if (!keepsUp) {
            held += bytes.size();
        }
        return !ended;
    }
    qint64 pending() const override
    {
        std::lock_guard<std::mutex> locker(mutex);
        return held;
    }
    void close() override { ended = true; }
    bool hasEnded() const override { return ended; }

    // The connection takes everything written so far.
    void take()
    {
        std::lock_guard<std::mutex> locker(mutex);
        held = 0;
    }
    QList<QByteArray> written() const
    {
        std::lock_guard<std::mutex> locker(mutex);
        return writes;
    }

private:
    const bool keepsUp;
    mutable std::mutex mutex;
    QList<QByteArray> writes;
    qint64 held = 0;
    std::atomic<bool> ended{false};
};
