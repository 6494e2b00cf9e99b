#pragma once

#include "platform/qt/ThreadWake.h"
#include "update/UpdateEntry.h"
#include "update/install/HostProgram.h"
#include "update/install/SafeQueue.h"
#include "update/install/UpdatePass.h"
#include "update/plan/UpdatePlan.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

class QTimer;

// Downloads the files of an update list on a thread of its own and installs them all or none.
// Every file is staged beside its target and checked against its digest; only when all have
// arrived and matched are they moved over the installed files, so a failed or stopped pass leaves
// the installation exactly as it was (what arrived waits under reserved names for the next pass).
//
// The pass itself is an UpdatePass; this gives it a thread and turns its reports into signals.
// What it installed goes to whoever setRemember() names, who keeps it for the next check.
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
    // processes once every file is verified and waits up to 10 s until none runs it any more.
    // Call before start().
    void setHostProgram(const QString &fileName);
    // How patient the pass is with servers; the defaults are the updater's own, which only a test
    // shortens. Call before start().
    void setTransferLimits(const TransferLimits &limits) { m_limits = limits; }
    // How the programs that hold the installation's files are closed; the defaults are the
    // updater's own. Call before start().
    void setClosingRules(const ClosingRules &rules) { m_closing = rules; }
    // Whether the pass's questions (a PassSink::Question) go to whoever listens to questionAsked()
    // and wait for answer(); otherwise every one is agreed to at once. Call before start().
    void setAsking(bool asking) { m_asking = asking; }
    // Called with the files a pass installed, on the pass's thread, before finished() is emitted
    // (and before finish() returns when a commit was under way): the caller's to remember. Call
    // before start().
    void setRemember(std::function<void(const std::vector<InstalledFile> &)> remember)
    {
        m_remember = std::move(remember);
    }
    // The answer to the question asked last; one that no question waits for is dropped.
    void answer(bool agreed);
    // The host, as the pass ended it; whoever ends the run starts the right one.
    HostProgram &host() { return m_host; }

    // Begins the one pass. An empty list starts no thread and reports finished(true) once the
    // event loop runs again. A second call does nothing: one FileUpdater carries out one pass.
    void start();
    // How the pass ended and, when it did not install, the line that says why; valid from the
    // emission of finished() on, and after finish().
    PassOutcome outcome() const { return m_result.outcome; }
    QString failure() const { return m_result.failure; }
    // Whether the checks before anything was touched refused the pass: nothing was downloaded.
    bool refusedBeforeStart() const { return m_result.refusedAhead; }
    int installedFiles() const { return m_result.installed; }
    // How many files an installation removed.
    int removedFiles() const { return m_result.removed; }

signals:
    // current: the files finished plus one (never past total); fileName: a file in transfer.
    void progressUpdated(int current, int total, QString fileName);
    // The pass has ended: true when every file arrived, matched and was installed.
    void finished(bool success);
    // The stage of the pass (a ProgressEvent::Stage) and the bytes fetched of those expected (-1:
    // not known).
    void stageProgress(int stage, qint64 received, qint64 expected);
    // The pass waits for answer() (a PassSink::Question; programs: the names to show).
    void questionAsked(int question, QStringList programs);

private:
    // Hands the pass's reports and questions to the window's thread.
    class Reports : public PassSink {
    public:
        explicit Reports(FileUpdater &updater) : m_updater(updater) {}
        void progress(const ProgressEvent &event) override { m_updater.m_progress.push(event); }
        void problem(const QString &line) override;
        bool agrees(Question question, const QStringList &programs) override;

    private:
        FileUpdater &m_updater;
    };
    struct Asked {
        PassSink::Question question;
        QStringList programs;
    };

    void run();
    void poll();

    UpdatePlan m_plan;
    HostProgram m_host;
    std::atomic<bool> m_stop{false};
    TransferLimits m_limits;
    ClosingRules m_closing;
    std::function<void(const std::vector<InstalledFile> &)> m_remember;
    std::thread m_thread;
    SafeQueue<ProgressEvent> m_progress;
    SafeQueue<bool> m_results;
    SafeQueue<Asked> m_questions;
    bool m_asking = false;
    // The answer the worker waits for; set (or the stop) under the lock.
    std::mutex m_answerLock;
    std::condition_variable m_answerGiven;
    std::optional<bool> m_answer;
    QTimer *m_timer;
    std::unique_ptr<qtos::ThreadWake> m_resultWake; // the pass's end, taken at once
    bool m_started = false;
    // Written by the worker before its result is queued, read after it was taken.
    PassResult m_result;
    ProgressEvent m_shown; // the window thread's: what was emitted last
};
