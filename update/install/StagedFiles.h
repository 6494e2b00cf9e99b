#pragma once

#include "update/install/InstallJournal.h"
#include "update/install/JournalCommit.h"

#include <QDir>
#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

class QFile;

// The files of one download pass, each staged in its target's own directory (so the final move is
// a rename on one file system) under a reserved name. Until commit succeeds no target changes;
// whatever is not committed is removed when the object goes, with the directories it made.
//
// From the first staged file to the end of the commit the installation holds a journal of the
// pass, so that a pass ended at any moment is finished by the next start (recoverInstallation).
class StagedFiles {
public:
    // targetPaths: the local paths of every file of the release, inside installDir; never removed
    // as leftovers.
    StagedFiles(const QString &installDir, const QStringList &targetPaths);
    ~StagedFiles();
    StagedFiles(const StagedFiles &) = delete;
    StagedFiles &operator=(const StagedFiles &) = delete;

    // Writes the journal, naming every directory the pass stages into, and removes the leftovers
    // of earlier runs from them. False when the journal cannot be written; nothing can be staged
    // then.
    bool begin();

    // Creates a new empty staged file for targetPath, exclusively, with its directory, and leaves
    // it open in file for reading and writing (unbuffered), so that its bytes go to the file it
    // created and nowhere a name may point later. Returns its path, or empty text when it cannot be
    // created.
    QString stage(const QString &targetPath, QFile &file);

    // Moves every staged file over its target, in staging order, durably. All or nothing: the
    // journal lists every move before the first, and when a move fails the old files go back.
    // Interrupted leaves the journal and the old files for the next start.
    CommitOutcome commit();

    // Removes every staged file that has not been committed, the directories the pass made when
    // empty, and the journal.
    void discard();

private:
    struct Staged {
        QString staged;
        QString target;
    };

    QString relative(const QString &path) const;

    QString m_installDir;
    QDir m_root;
    QSet<QString> m_targets;
    InstallJournal m_journal;
    bool m_journalStands = false;
    std::vector<Staged> m_staged;
};
