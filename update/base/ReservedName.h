#pragma once

#include <QString>
#include <QStringList>

// The names of the updater's own files in an installation, which no release file may bear: at the
// top, the journal (and the replacement that earlier updaters wrote beside it), the lock (a file
// on Windows), the rollback floor and the installation's place in a staged rollout; in any folder,
// the staged files and backups, ".upd-", six random characters of [A-Za-z0-9], ".part".

constexpr char journalFileName[] = ".upd-journal";
constexpr char journalReplacementName[] = ".upd-journal.new";
constexpr char lockFileName[] = ".upd-lock";
constexpr char floorFileName[] = ".upd-floor";
constexpr char cohortFileName[] = ".upd-cohort";

// A fresh random name of the staged pattern, not yet checked to be unused.
QString freshReservedName();
// The same name in dirPath: dirPath, "/" and the name.
QString reservedName(const QString &dirPath);

// True for a file name of the staged pattern, exactly as the updater writes it.
bool isReservedName(const QString &fileName);

// True when a manifest path, cleaned as text ("x/../.upd-journal"), names one of the updater's
// own files. On Windows, which ignores letter case and trailing dots and spaces in names, so does
// this; anySystem applies that rule everywhere, for a release that any system may install.
bool isReservedPath(const QString &manifestPath, bool anySystem = false);
