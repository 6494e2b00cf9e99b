#pragma once

#include "platform/files/OpenFile.h"
#include "update/base/Result.h"
#include "update/install/InstallJournal.h"
#include "update/install/JournalCommit.h"
#include "update/plan/UpdatePlan.h"

#include <QMultiHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <vector>

class Installation;
class JournalFolder;

// The files of one download pass, each staged in its target's own folder (so the final move is a
// rename on one file system) under a reserved name. Until commit succeeds no target changes;
// whatever is not committed is removed when the object goes, with the folders it made.
//
// From the first staged file to the end of the commit the installation holds a journal of the
// pass, so that a pass ended at any moment is finished by the next start (recoverInstallation).
class StagedFiles {
public:
    // files: every file of the pass, which are never removed as leftovers. The installation must
    // outlive this.
    StagedFiles(const Installation &installation, const QVector<PlannedFile> &files);
    ~StagedFiles();
    StagedFiles(const StagedFiles &) = delete;
    StagedFiles &operator=(const StagedFiles &) = delete;

    // Writes the journal, naming every folder the pass stages into, and removes the leftovers of
    // earlier runs from them. Fails when the journal cannot be written; nothing can be staged
    // then.
    Result<> begin();

    // Creates a new empty staged file for file in the target's folder, exclusively, readable and
    // writable by its owner alone, and leaves it open in out, so that everything done to it is
    // done to the file it created, wherever a name may point later. The folders on the way are
    // walked, and the missing ones made, one name at a time under the folder already held.
    // Returns the staged file's path.
    Result<QString> stage(const PlannedFile &file, os::OpenFile &out);

    // Takes the file a stopped pass kept for file's target (record), as if this pass had staged
    // it: the journal names it as arrived from begin on, and the commit moves it. Before begin;
    // false when it is not where this pass stages file (the removals have moved that folder).
    bool adopt(const PlannedFile &file, const ArrivedFile &record);
    // What the file staged for file holds while it is fetched: the first bytes of the whole file
    // as served under ifRange, the validator a later run may resume it with; empty when it holds
    // nothing a later run can take.
    void resumable(const PlannedFile &file, const QByteArray &ifRange);
    // Writes the journal anew, naming what the staged files hold, when it lags behind them, so
    // that a kill or a power cut costs no more than what arrived since. The write (a flush of the
    // journal and of its folder) goes on a thread of its own while the pass goes on, at most
    // one in two seconds and rarely enough that the writes take at most a twentieth of the time
    // however large the journal grows; every other write of the journal waits for it.
    void recordArrived();
    // Ends a pass that installs nothing: the staged files that hold anything another run can take
    // stay, named by the journal (see KeptFiles.h); the rest goes as discard() removes it.
    void keep();

    // The permission bits of the regular file that stands at file's target (staged for before),
    // in the folder the staged file was made in; -1 when there is none, and on Windows.
    int replacedMode(const PlannedFile &file) const;

    // The stamp file's staged file has on its descriptor now that it is verified: what the commit
    // requires of it right before its move. From now on the journal names it as verified.
    void verified(const PlannedFile &file, const os::FileStamp &stamp);

    // Takes a removal the check found into the commit. Right before the journal turns to
    // committing, a file whose stamp changed since the check is hashed again, and kept, with a
    // line, when its bytes are no longer ones the removal names; the others are moved aside first
    // in the commit, and go with the backups once it is complete.
    // Every removal comes before begin.
    void remove(const PlannedFile &removal)
    {
        m_removals.push_back(removal);
        m_removalTargets.insert(removal.relative);
    }
    // How many files the commit removed (moved aside), once it is through.
    int removedFiles() const { return m_removed; }
    // How many verified files the commit left out, each with a line: a folder stands at the
    // target holding what the release does not take back, or a file on its way is kept.
    int keptOut() const { return m_keptOut; }

    // Moves every staged file over its target, in staging order, durably. All or nothing: the
    // journal lists every move before the first, and when a move fails the old files go back.
    // Interrupted leaves the journal and the old files for the next start. A folder at a target
    // goes aside when it holds nothing but files the pass removes (and folders of them);
    // otherwise the file is left out and nothing in the folder changes.
    CommitResult commit();
    // After an installation, each installed file's stamp as the descriptor it was moved by gave it
    // right after its move, by its target's journal path.
    const std::map<QString, os::FileStamp> &installedStamps() const { return m_stamps.installed; }

    // Removes every staged file that has not been committed, the folders the pass made when
    // empty, and the journal.
    void discard();

private:
    struct Staged {
        QString folder; // journal paths: the folder, the staged file's name in it, the target
        QString name;
        QString target;
    };

    // The folder at the journal path folder, walked once and held for the rest of the pass.
    const JournalFolder &folder(const QString &folder);
    // The first folder on target's way that is a file the pass removes; empty when none is.
    QString removedOnTheWay(const QString &target) const;
    // Where target is staged: its own folder, or the one above removedOnTheWay (the folders below
    // are made by the commit).
    QString stagingFolderOf(const QString &target) const;
    // Where the commit keeps what stands at item's target. removals: the journal paths the commit
    // removes.
    struct Backup {
        bool leftOut = false; // with a line: the file is not installed
        QString path;         // a journal path; empty when nothing stands there
        bool folderAside = false;
    };
    Result<Backup> planBackup(const Staged &item, const QSet<QString> &removals);
    // The journal's moves of the removals still due, their targets' stamps kept for the commit.
    Result<> planRemovals();

    const Installation &m_installation;
    QSet<QString> m_targets; // journal paths
    InstallJournal m_journal;
    bool m_journalStands = false;
    std::vector<Staged> m_staged;
    QMultiHash<QString, QString> m_stagedNames; // target -> the staged file's journal path
    std::map<QString, std::unique_ptr<JournalFolder>> m_folders;
    StagedStamps m_stamps;
    // The journal as it stands, naming what the staged files hold.
    Result<> writeArrived();
    void waitForRecording();

    std::map<QString, ArrivedFile> m_arrived; // by target
    bool m_arrivedChanged = false;
    std::future<std::chrono::steady_clock::duration> m_recording; // how long the write took
    std::chrono::steady_clock::time_point m_nextRecord;
    std::vector<PlannedFile> m_removals;
    QSet<QString> m_removalTargets; // journal paths
    int m_removed = 0;
    int m_keptOut = 0;
};
