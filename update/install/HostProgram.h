#pragma once

#include "platform/qt/ProcessControl.h"
#include "update/install/PassOutcome.h"

#include <QString>

#include <atomic>
#include <vector>

// The host application of an installation, the program an update ends and starts again: its
// processes told apart by the file they run, so another installation's copy or an unrelated
// program of the same name is never touched. The host must be a file of the installation: a link
// there that leads elsewhere (or to nothing) is neither ended nor started, and one line says so.
// It is looked up again each time, as an update may install it. At most one host is started per
// run.
class HostProgram {
public:
    // path: the host's local path in the installation, empty for none; installation: the
    // installation's canonical path.
    void setPath(const QString &path, const QString &installation)
    {
        m_path = path;
        m_installation = installation;
    }
    QString path() const { return m_path; }

    // Asks these processes of the host to end, without waiting, so that they may save their work
    // (os::askProcessToEnd; one that cannot be asked is ended at once); returns how many were
    // asked, which ended() counts.
    int askToEnd(const std::vector<os::ProcessId> &pids);
    // How many processes of the host this run asked to end or ended.
    int ended() const { return m_ended.load(); }

    // Whether a process other than the calling one runs the host now.
    bool running() const;
    // The host as the file system has it now (a refused one says why, once); empty for none.
    qtos::Program program() const;

    // Starts the host with no arguments, once: a later call does nothing. A host that cannot be
    // started is reported on one line.
    void start();
    bool started() const { return m_started; }

    // Starts the host the person should have now that a pass ended so, when the pass had ended
    // it (and it is gone: one that was asked and still runs is not doubled): the new one after an
    // installation, the old one when nothing changed; none when a journal waits for the next
    // start, which finishes or undoes the pass. A host the pass never ended is not started: the
    // person did not lose it.
    void startAfter(PassOutcome outcome);

private:
    // The host as the file system has it now; a refusal is reported once.
    qtos::Program resolved() const;

    QString m_path;
    QString m_installation;
    mutable std::atomic<bool> m_refusalTold{false};
    std::atomic<int> m_ended{0};
    bool m_started = false;
};
