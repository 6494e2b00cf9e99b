#pragma once

#include <QString>
#include <QtGlobal>

#include <deque>

// The rate bytes arrive at and the time left, as a person reads them beside a progress bar: over
// the last few seconds, and only once the transfer has run long enough for them to hold still.
class TransferRate {
public:
    // received bytes in all at atMs (a steady clock's milliseconds); times only grow.
    void add(qint64 received, qint64 atMs);
    // "2.5 MB/s, 16 s left", "2.5 MB/s" while the bytes expected are not known (expected < 0);
    // empty until the rate holds still (2 s of samples) or while nothing arrives.
    QString text(qint64 expected) const;

private:
    struct Sample {
        qint64 received;
        qint64 atMs;
    };
    std::deque<Sample> m_samples; // the last 5 s
};
