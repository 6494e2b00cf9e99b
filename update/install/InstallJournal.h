#pragma once

#include "update/base/Installation.h"
#include "update/base/Result.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <vector>

// The record of a pass in progress, kept in the installation directory under a fixed reserved name
// from the first staged file of a pass to the end of its commit, so that the next start can carry a
// pass ended at any moment (a kill, a power cut) to a whole result. Every path in it is relative to
// the installation directory, so it reads the same however that directory is spelled.
// A move of a staged file over its target; or, with no staged file, a removal: the target moved
// to its backup, which goes once the commit is complete (as a replaced file's old copy does).
// A staged file stands beside its target, or in a folder above it when a folder on the target's
// way is a file the pass removes first; the folders between are then made by the move.
struct JournalMove {
    QString staged; // empty for a removal
    QString target;
    QString backup; // where the old file is kept during the commit; empty when there was none
    // The target is a folder the pass's removals empty: it goes aside whole as the backup,
    // holding the backups of those removals. Anything else at a target is kept as a file.
    bool folderAside = false;

    bool isRemoval() const { return staged.isEmpty(); }
};

// A file a stopped pass fetched, kept for the next pass that asks for the same bytes at the same
// target: verified, it matched the digests listed with its size and MD5; else it holds the first
// bytes of the whole file as the server sent them under ifRange, the validator a resume is
// guarded by. Its bytes are read again, from the file, before they are used.
struct ArrivedFile {
    QString staged; // a reserved name beside its target or in a folder above it
    QString target;
    qint64 size = 0;    // the whole file's, as listed
    QByteArray md5;     // the whole file's, as listed: 16 bytes
    QByteArray ifRange; // a partial's validator, printable ASCII; empty when verified
    bool verified = false;
};

struct InstallJournal {
    enum class Stage {
        Staging,     // files are arriving; nothing installed
        Committing,  // every staged file is verified and flushed: the moves go forward
        RollingBack, // a move failed: the old files go back
    };

    Stage stage = Stage::Staging;
    QStringList dirs;    // every directory the pass stages into ("." is the installation itself)
    QStringList created; // those of them the pass made
    QStringList kept;    // release files there of the staged pattern, which earlier updaters
                         // installed; never written now
    std::vector<JournalMove> moves;   // in commit order (removals first); empty while staging
    std::vector<ArrivedFile> arrived; // while staging: what the files already hold
};

// The folders of the journal's removals, the deepest first: those the removals leave empty go
// once the commit is complete.
QStringList removalFolders(const InstallJournal &journal);

// The journal's spelling of a path: relative to the installation directory root ("." for root
// itself); the way back, a journal path's folder ("" for the installation's top) and its last name.
QString journalPathOf(const QDir &root, const QString &path);
QString journalFolderOf(const QString &relative);
QString journalNameOf(const QString &relative);

// The journal's name in the installation directory.
QString journalPath(const Installation &installation);

enum class JournalRead { Missing, Read, Unreadable };

// Reads the journal of installation; Unreadable when a file is there that this program did not
// write or cannot understand, or that breaks a rule of what a pass may do: a path that is not plain
// and below the installation, a staged file or backup that is not a reserved name beside its
// target, a target that is one of the updater's own files.
JournalRead readJournal(const Installation &installation, InstallJournal &journal);

// Replaces the journal in one step, durably (in the format earlier updaters read when the pass
// removes nothing, so that one shipped in a release can still finish it): written and flushed under
// a fresh reserved name created exclusively, renamed into place, the directory flushed. On failure
// whatever journal stood before may still stand.
Result<> writeJournal(const Installation &installation, const InstallJournal &journal);

// Turns the journal to its next stage: written first, and the stage in memory changes only once
// the written journal stands, so that what is on the disk never lags behind what is done next.
// On failure the journal on the disk may still be the one before.
Result<> turnJournal(const Installation &installation, InstallJournal &journal,
                     InstallJournal::Stage stage);

// Removes the journal, and a replacement left half-written; fails when the journal stays.
Result<> removeJournal(const Installation &installation);
