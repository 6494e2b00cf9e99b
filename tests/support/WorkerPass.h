#pragma once

#include "TestServer.h"
#include "update/UpdateEntry.h"

#include <QList>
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
