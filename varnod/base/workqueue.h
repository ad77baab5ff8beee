#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Runs jobs one after another on a thread of its own, at a lower scheduling
// priority than the HTTP workers. Requests that take much CPU (the
// configuration tree of every file, camera images, uploads, large write
// bodies) are answered from here, so that they never occupy the workers that
// drive commands need.
class WorkQueue
{
public:
    WorkQueue();
    // Runs the jobs still queued, then ends the thread.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void post(std::function<void()> job);

    // Returns once every job posted before the call has run. Not from a job.
    void waitIdle();

private:
    void run();

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
};
