#pragma once

#include "TestServer.h"
#include "update/UpdateEntry.h"

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

// One vocabulary for the hostile conditions a download pass meets, shared by the fault tables of
// the worker in process (tst_worker) and in a child process (tst_faults). A fault is set up before
// the pass and may change what the server serves, the entries, the installation, or the child
// the pass runs in; each table states its one invariant.
struct PassFixture {
    TestServer &server;
    UpdateList &entries;
    QString installDir;
    std::string filesPrefix;          // the request path of WebPath, as "/f"
    std::function<void()> childSetup; // runs in the child before the pass; child passes only
    QStringList runnerOptions;        // the pass runner's, for child passes

    std::string urlOf(const QString &path) const { return filesPrefix + "/" + path.toStdString(); }
    QString localOf(const QString &path) const { return installDir + "/" + path; }
};
using FaultSetup = std::function<void(PassFixture &)>;
Q_DECLARE_METATYPE(FaultSetup)

// The faults both tables use, aimed at the entry at path.
FaultSetup errorStatus(const QString &path, int status); // an error page of 50,000 bytes
FaultSetup wrongBytes(const QString &path);              // a body its digests do not match
FaultSetup droppedEveryTime(const QString &path, const std::string &body, size_t after);
FaultSetup directoryAtTarget(const QString &path); // in place of the old file, if any
