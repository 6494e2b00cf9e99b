#pragma once

#include <QString>
#include <QtGlobal>

// What a pass reports as it goes on.
struct ProgressEvent {
    enum Stage { Transferring, AwaitingHost, Installing };
    Stage stage = Transferring;
    qint32 current = 0;   // the files finished, plus one, never past total
    qint32 total = 0;     // size of the list
    QString fileName;     // a file in transfer, the one with the most bytes left: its manifest path
    qint64 received = 0;  // bytes fetched, each counted once
    qint64 expected = -1; // bytes to fetch in all, as far as known; -1 when a size is not listed
};

// Where a pass's reports go. Called on the pass's own thread, so an implementation that shows
// them elsewhere hands them over.
class PassSink {
public:
    // Often: every few transfer chunks and at each change of stage.
    virtual void progress(const ProgressEvent &event) = 0;
    // A line a person should read: a file that failed, a fallback, what the commit found. The
    // pass keeps the first of those that ended it as its failure.
    virtual void problem(const QString &line) = 0;

protected:
    ~PassSink() = default;
};
