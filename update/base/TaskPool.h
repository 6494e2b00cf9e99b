#pragma once

// A few threads that run what they are given, in the order given, each task once. They start with
// the first task; the pool runs what is queued to its end, then joins them, when it goes.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TaskPool {
public:
    // afterEach, where given, runs on the pool's thread after every task (to wake a waiting loop).
    explicit TaskPool(int threads, std::function<void()> afterEach = {});
    ~TaskPool();
    TaskPool(const TaskPool &) = delete;
    TaskPool &operator=(const TaskPool &) = delete;

    void submit(std::function<void()> task);

private:
    void work();

    const int m_threadCount;
    const std::function<void()> m_afterEach;
    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
