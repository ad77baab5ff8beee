#include "workqueue.h"

#include <future>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// How much nicer than the rest of the daemon the queue's thread runs.
constexpr int niceness = 5;

} // namespace

WorkQueue::WorkQueue()
    : thread([this] { run(); })
{
}

WorkQueue::~WorkQueue()
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void WorkQueue::post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> locker(mutex);
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
}

void WorkQueue::waitIdle()
{
    std::promise<void> reached;
    std::future<void> done = reached.get_future();
    post([&reached] { reached.set_value(); });
    done.wait();
}

void WorkQueue::run()
{
    // On Linux a nice value belongs to the thread; failing to lower the
    // priority changes nothing else.
    ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), niceness);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> locker(mutex);
            wake.wait(locker, [this] { return stopping || !jobs.empty(); });
            if (jobs.empty()) {
                return;
            }
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job();
    }
}
