#pragma once

#include <QDeadlineTimer>
#include <QTest>

#include <functional>

// Processes events until condition holds or timeoutMs pass; returns whether it held.
inline bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}
