#pragma once

#include "TestServer.h"
#include "update/UpdateEntry.h"

class FileUpdater;

#include <QList>
#include <QObject>
#include <QString>

// One download pass of the worker in this process, run to its end, with what the window would
// have seen of it.

struct Progress {
    int current;
    int total;
    QString fileName;
    bool operator==(const Progress &o) const
    {
        return current == o.current && total == o.total && fileName == o.fileName;
    }
};

struct Pass {
    QList<Progress> progress;
    QList<bool> results;
    bool resultBeforeLastProgress = false;

    bool ok() const { return results == QList<bool>{true}; }
    bool failed() const { return results == QList<bool>{false}; }
};

// Runs the pass until its result, and a few event-loop ticks more in which nothing else may
// arrive. host: the host program's name within outPath, empty for none.
Pass runPass(const UpdateList &list, const QString &webPath, const QString &outPath,
             const QString &host = QString());

// Serves body at /files/path and returns the entry that lists it.
UpdateEntry served(TestServer &server, const QString &path, const QByteArray &body);

// What a test that drives a worker itself sees of it: each result, and whether the pass has come to
// wait for the host to end. Heard only while the watch lives.
struct PassWatch : QObject {
    explicit PassWatch(FileUpdater &updater);
    QList<bool> results;
    bool awaitingHost = false;
};
