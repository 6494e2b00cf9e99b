#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

// A FIFO shared by two threads. Each operation holds the lock only for itself, so no caller ever
// holds it across a transfer or a signal emission. tryPop never waits.
template <typename T> class SafeQueue {
public:
    void push(T value)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(std::move(value));
        }
        m_ready.notify_one();
    }

    // Moves the oldest element into out and returns true, or returns false when empty.
    bool tryPop(T &out)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.empty())
            return false;
        out = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

private:
    std::deque<T> m_items;
    std::mutex m_mutex;
    std::condition_variable m_ready;
};
