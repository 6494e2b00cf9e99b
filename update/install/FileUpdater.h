#pragma once

#include "platform/FileStamp.h"
#include "update/UpdateEntry.h"
#include "update/install/SafeQueue.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <thread>
#include <vector>

class QTimer;

// What the worker reports before it requests a file.
struct ProgressEvent {
    qint32 current = 0; // 1-based number of the file
    qint32 total = 0;   // size of the list
    QString fileName;   // the entry's manifest path
};

// Downloads the files of an update list on a thread of its own and installs them all or none.
// Every file is staged beside its target and checked against its digest; only when all have
// arrived and matched are they moved over the installed files, so a failed or stopped pass leaves
// the installation exactly as it was.
//
// The signals are emitted on the thread that created the object, by a 50 ms timer that drains what
// the worker queued; the worker itself never emits. Connect before start().
class FileUpdater : public QObject {
    Q_OBJECT

public:
    FileUpdater(const UpdateList &files, const QString &webPath, const QString &outPath,
                QObject *parent);
    // Stops the pass: the transfer in progress is abandoned at its next chunk, a commit in progress
    // is waited for; nothing more is installed or emitted.
    ~FileUpdater() override;

    // Names the host program (relative to the installation directory, as it is restarted): it is
    // always installed executable by its owner, and the commit waits up to 10 s until no process
    // runs it any more. Call before start().
    void setHostProgram(const QString &fileName);
    // The host program's local path, as the pass installs it; empty when none was named.
    QString hostPath() const;
    // After a pass that failed: true when no journal is left for the next start to finish, so
    // every installed file is as it was before the pass.
    bool installationUnchanged() const;

    // Begins the one pass. An empty list starts no thread and reports finished(true) on the next
    // tick. A second call does nothing: one FileUpdater carries out one pass.
    void start();

signals:
    // The file numbered current (1-based) of total is about to be requested.
    void progressUpdated(int current, int total, QString fileName);
    // The pass has ended: true when every file arrived, matched and was installed.
    void finished(bool success);

private:
    // A file that arrived and matched, as the cache of the installation will remember it.
    struct Verified {
        QString manifestPath;
        QString localPath;
        QString md5;
        os::FileStamp stagedStamp;
    };

    void run();
    bool runPass();
    void waitForHostToEnd() const;
    void rememberInstalled(const std::vector<Verified> &files);
    void poll();

    UpdateList m_files;
    QString m_webPath;
    QString m_outPath;
    QString m_hostProgram;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    SafeQueue<ProgressEvent> m_progress;
    SafeQueue<bool> m_results;
    QTimer *m_timer;
    bool m_started = false;
};
