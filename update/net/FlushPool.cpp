/*
 * Runs submitted jobs on worker threads that share one queue, which one mutex guards together with
 * the stop flag. A job passes from submit() through the queue to work(), and its status comes back
 * through the future. The destructor raises the flag, and the workers empty the queue before they
 * leave.
 */
#include "update/net/FlushPool.h"

FlushPool::FlushPool(int threads, std::function<void()> finished)
    : m_threadCount(threads), m_finished(std::move(finished))
{}

FlushPool::~FlushPool()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_queued.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

std::future<os::Status> FlushPool::submit(std::function<os::Status()> job)
{
    std::packaged_task<os::Status()> task(std::move(job));
    std::future<os::Status> result = task.get_future();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(task));
        if (m_threads.empty()) {
            for (int i = 0; i < m_threadCount; ++i)
                m_threads.emplace_back([this] { work(); });
        }
    }
    m_queued.notify_one();
    return result;
}

void FlushPool::work()
{
    for (;;) {
        std::packaged_task<os::Status()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_queued.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return; // stopping, and nothing left to run
            task = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Runs unlocked, so a slow job holds up neither submit() nor the other workers; its future
        // is ready before m_finished is called.
        task();
        if (m_finished)
            m_finished();
    }
}
