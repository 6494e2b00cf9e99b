#pragma once

// Private to net/: a few threads that flush finished files to the disk while the transfers go on.
// A flush waits for the disk, milliseconds a file, and the loop that serves every connection must
// not: over many small files it would otherwise spend most of its time waiting there.

#include "platform/SystemError.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

class FlushPool {
public:
    // finished is called on the pool's thread after each job, so the loop can be woken.
    FlushPool(int threads, std::function<void()> finished);
    // Runs what is queued to its end, then joins the threads.
    ~FlushPool();
    FlushPool(const FlushPool &) = delete;
    FlushPool &operator=(const FlushPool &) = delete;

    // Queues the job; the threads start with the first one.
    std::future<os::Status> submit(std::function<os::Status()> job);

private:
    void work();

    const int m_threadCount;
    const std::function<void()> m_finished;
    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<std::packaged_task<os::Status()>> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
