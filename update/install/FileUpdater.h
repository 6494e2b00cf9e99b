#pragma once

#include "platform/FileStamp.h"
#include "platform/qt/ThreadWake.h"
#include "update/UpdateEntry.h"
#include "update/check/UpdatePlan.h"
#include "update/install/HostProgram.h"
#include "update/install/PassOutcome.h"
#include "update/install/SafeQueue.h"
#include "update/net/FileRequest.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class QTimer;

// What the worker reports as the pass goes on.
struct ProgressEvent {
    enum Stage { Transferring, AwaitingHost, Installing };
    Stage stage = Transferring;
    qint32 current = 0;   // the files finished, plus one, never past total
    qint32 total = 0;     // size of the list
    QString fileName;     // a file in transfer, the one with the most bytes left: its manifest path
    qint64 received = 0;  // bytes fetched, each counted once
    qint64 expected = -1; // bytes to fetch in all, as far as known; -1 when a size is not listed
};

// Downloads the files of an update list on a thread of its own and installs them all or none.
// Every file is staged beside its target and checked against its digest; only when all have
// arrived and matched are they moved over the installed files, so a failed or stopped pass leaves
// the installation exactly as it was.
//
// Before the host is ended the pass checks what it can know (that the folders take new files, that
// the disks have room): a pass bound to fail ends nothing. Then it ends the host, fetches, waits
// for the host's last process to be gone and commits.
//
// The signals are emitted on the thread that created the object, which drains what the worker
// queued every 50 ms and the moment the worker queues its result; the worker itself never emits.
// Connect before start().
class FileUpdater : public QObject {
    Q_OBJECT

public:
    FileUpdater(const UpdateList &files, const QString &webPath, const QString &outPath,
                QObject *parent);
    // The pass of a plan: its installation, where its files come from, its host, its files.
    FileUpdater(const UpdatePlan &plan, QObject *parent);
    // Stops the pass: the transfer in progress is abandoned at its next chunk, a commit in progress
    // is waited for; nothing more is installed or emitted.
    ~FileUpdater() override;
    // The same, without destroying the object: outcome() is valid after it. Idempotent.
    void finish();

    // Names the host program (relative to the installation directory, as it is restarted), in
    // place of the plan's: it is always installed executable by its owner, the pass ends its
    // processes and waits up to 10 s until none runs it any more. Call before start().
    void setHostProgram(const QString &fileName);
    // How patient the pass is with servers; the defaults are the updater's own, which only a test
    // shortens. Call before start().
    void setTransferLimits(const TransferLimits &limits) { m_limits = limits; }
    // The host, as the pass ended it; whoever ends the run starts the right one.
    HostProgram &host() { return m_host; }

    // Begins the one pass. An empty list starts no thread and reports finished(true) once the
    // event loop runs again. A second call does nothing: one FileUpdater carries out one pass.
    void start();
    // How the pass ended and, when it did not install, the line that says why; valid from the
    // emission of finished() on, and after finish().
    PassOutcome outcome() const { return m_outcome; }
    QString failure() const { return m_failure; }
    int installedFiles() const { return m_installed; }
    // How many files an installation removed.
    int removedFiles() const { return m_removed; }

signals:
    // current: the files finished plus one (never past total); fileName: a file in transfer.
    void progressUpdated(int current, int total, QString fileName);
    // The pass has ended: true when every file arrived, matched and was installed.
    void finished(bool success);
    // The stage of the pass (a ProgressEvent::Stage) and the bytes fetched of those expected (-1:
    // not known).
    void stageProgress(int stage, qint64 received, qint64 expected);

private:
    // A file that arrived and matched, as the cache of the installation will remember it.
    struct Verified {
        QString manifestPath;
        QString relative; // the journal's path of its target
        QString md5;
    };

    void run();
    PassOutcome runPass();
    QString outPath() const;
    // Reports the line and keeps the first as the pass's failure.
    void fail(const QString &line);
    bool failFile(const UpdateEntry &entry, const QString &why);
    void rememberInstalled(const std::vector<Verified> &files,
                           const std::map<QString, os::FileStamp> &installed);
    void poll();

    UpdatePlan m_plan;
    HostProgram m_host;
    std::atomic<bool> m_stop{false};
    TransferLimits m_limits;
    std::thread m_thread;
    SafeQueue<ProgressEvent> m_progress;
    SafeQueue<bool> m_results;
    QTimer *m_timer;
    std::unique_ptr<qtos::ThreadWake> m_resultWake; // the pass's end, taken at once
    bool m_started = false;
    // Written by the worker before its result is queued, read after it was taken.
    PassOutcome m_outcome = PassOutcome::NotInstalled;
    QString m_failure;
    int m_installed = 0;
    int m_removed = 0;
    ProgressEvent m_shown; // the window thread's: what was emitted last
};
