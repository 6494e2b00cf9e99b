#pragma once

#include "platform/OpenFile.h"
#include "update/install/InstallJournal.h"
#include "update/install/JournalCommit.h"

#include <QDir>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <vector>

class JournalFolder;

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
    // of earlier runs from them. Fails when the journal cannot be written; nothing can be staged
    // then.
    Result<> begin();

    // Creates a new empty staged file for targetPath in the target's folder, exclusively, readable
    // and writable by its owner alone, and leaves it open in file, so that everything done to it
    // is done to the file it created, wherever a name may point later. The folders on the way are
    // walked, and the missing ones made, one name at a time under the folder already held. Returns
    // its path, or empty text with why filled in when it cannot be created.
    QString stage(const QString &targetPath, os::OpenFile &file, QString &why);

    // The permission bits of the regular file that stands at targetPath (staged for before), in
    // the folder the staged file was made in; -1 when there is none, and on Windows.
    int replacedMode(const QString &targetPath) const;

    // Moves every staged file over its target, in staging order, durably. All or nothing: the
    // journal lists every move before the first, and when a move fails the old files go back.
    // Interrupted leaves the journal and the old files for the next start.
    CommitResult commit();

    // Removes every staged file that has not been committed, the directories the pass made when
    // empty, and the journal.
    void discard();

private:
    struct Staged {
        QString folder; // journal paths: the folder, the staged file's name in it, the target
        QString name;
        QString target;
    };

    QString relative(const QString &path) const;
    // The folder at the journal path folder, walked once and held for the rest of the pass.
    const JournalFolder &folder(const QString &folder);

    QString m_installDir;
    QDir m_root;
    QSet<QString> m_targets;
    InstallJournal m_journal;
    bool m_journalStands = false;
    std::vector<Staged> m_staged;
    std::map<QString, std::unique_ptr<JournalFolder>> m_folders;
};
