#pragma once

#include <QString>
#include <QStringList>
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

// Where a pass's reports go and who answers its questions. Called on the pass's own thread, so an
// implementation that shows them elsewhere hands them over.
class PassSink {
public:
    enum class Question {
        CloseToInstall, // every file is verified; these programs hold the installation's files
        EndAtOnce,      // they were asked to close and still run after the wait
    };
    // Often: every few transfer chunks and at each change of stage.
    virtual void progress(const ProgressEvent &event) = 0;
    // A line a person should read: a file that failed, a fallback, what the commit found. The
    // pass keeps the first of those that ended it as its failure.
    virtual void problem(const QString &line) = 0;
    // Blocks until the question is answered: true to go on (close them; end them), false to
    // leave them running and install nothing. A pass that is stopped meanwhile must be answered
    // false at once. programs: the names to show, the host first.
    virtual bool agrees(Question question, const QStringList &programs) = 0;

protected:
    ~PassSink() = default;
};
