#pragma once

#include "update/base/Installation.h"
#include "update/base/Result.h"
#include "update/install/InstallJournal.h"

#include <QSet>
#include <QString>
#include <QStringList>

// What a pass leaves besides the files it installs: its staged files and backups, the
// directories it made and the journal. Each file is removed through its folder opened by
// identity, so one reached through a link out of the installation is left alone.

// Each sweep fails when something stays, naming the first thing that does and why; it goes on
// removing the rest all the same.

// Removes each of the files (journal paths) that exists, one folder at a time; fails when one
// stays, or stands in a folder that cannot be opened safely.
Result<> removeJournalFiles(const Installation &installation, const QStringList &files);

// Removes the directories the journal says the pass made, deepest first, each only when empty:
// never what others put there.
void removeCreatedDirectories(const Installation &installation, const InstallJournal &journal);

// Removes the files of the staged pattern in the installation's folders dirs (relative, "." its
// top), but those in keep (relative paths), each folder opened one name at a time so that one
// reached through a link out of the installation is left alone. Fails when one stays.
Result<> removeReservedFilesIn(const Installation &installation, const QStringList &dirs,
                               const QSet<QString> &keep);

// The journal paths of the files a stopped pass kept for the next one (journal.arrived) and of
// the release's own files of the staged pattern (journal.kept): what a sweep leaves.
QSet<QString> filesToLeave(const InstallJournal &journal);

// Removes what a stopped pass left but the files it kept for the next one: the other files of the
// reserved pattern in its folders, and the folders it made when they are empty. The journal
// stays, naming the files kept. Fails when something stays.
Result<> removeAllButArrived(const Installation &installation, const InstallJournal &journal);

// Removes what a pass that installed nothing left: the files of the reserved pattern in the
// journal's directories (but the release's own), the directories it made when they are empty,
// then the journal. Fails when something stays; the journal then stays with it.
Result<> removeStagingLeftovers(const Installation &installation, const InstallJournal &journal);

// For a sweep whose caller goes on whatever stays: a line naming what stays, else nothing. What
// stays is harmless (the reserved names are no release's) and a later sweep tries again.
void noteLeftovers(const Result<> &swept);
