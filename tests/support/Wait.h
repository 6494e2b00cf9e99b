#pragma once

#include <QDeadlineTimer>
#include <QTest>

#include <algorithm>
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

// Proves that something does not happen: processes events for factor times what the same step took
// when it did happen here (at least floorMs), so that a busy machine waits longer and an idle one
// no longer than it needs.
inline void waitLongerThan(qint64 tookMs, int factor = 5, int floorMs = 100)
{
    QTest::qWait(int(std::max<qint64>(floorMs, tookMs * factor)));
}
