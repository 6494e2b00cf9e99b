/*
 * Tasks go from submit through one queue to the threads looping in work, with m_mutex guarding the
 * queue and the stop flag. Each task runs with the lock released, so others can be queued or taken
 * meanwhile. The destructor raises the flag, wakes the threads and waits while they empty the
 * queue.
 */
#include "update/base/TaskPool.h"

TaskPool::TaskPool(int threads, std::function<void()> afterEach)
    : m_threadCount(threads), m_afterEach(std::move(afterEach))
{}

TaskPool::~TaskPool()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_queued.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void TaskPool::submit(std::function<void()> task)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
        // Checked under the lock, so two first submits at once cannot both start the threads.
        if (m_threads.empty()) {
            for (int i = 0; i < m_threadCount; ++i)
                m_threads.emplace_back([this] { work(); });
        }
    }
    m_queued.notify_one();
}

void TaskPool::work()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_queued.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                return; // stopping, and nothing left to run
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        if (m_afterEach)
            m_afterEach();
    }
}
