#pragma once

#include "update/base/LocalPath.h"

#include <QDir>
#include <QString>

// Manifest paths separate directories with "/" or a backslash on every system. These functions are
// the one place that turns a manifest path into a local one, so the check and the worker can
// never disagree about which file an entry names.

// True for a path of plain names: relative, "/"-separated, no name empty, "." or "..", no
// backslash, and no drive ("X:") or colon at its start (Qt reads ":name" as one of its resources,
// never a file). It names the same file wherever it is read and,
// joined to a folder, stays inside it. The journal's paths and an encoded form's address must be
// of this kind; a manifest path of it needs no cleaning.
bool isPlainPath(const QString &path);

// True for a plain path ("a/b.txt") with no colon at all: it is already in its one form, and
// joined to a clean directory it is already clean, so it lies inside without further work and is
// installed exactly there; a colon, which Windows reads as a drive or a stream, takes the full
// rule. Every manifest entry comes through here.
bool isPlainRelative(const QString &path);

// Returns the manifest path with each backslash taken as "/", the form every other rule reads.
QString slashSeparated(const QString &manifestPath);

// Returns the manifest path in the one form that names its file: backslashes as "/", repeated "/"
// and "." segments removed ("./d1//a" and "d1\\a" are "d1/a"). ".." stays: it is the containment
// rule's to judge.
QString normalisedPath(const QString &manifestPath);

// Returns the local file the manifest path names: the installation directory and the path joined
// by one "/", each backslash taken as "/", then cleaned as text ("a/../b" is "b", whether or not
// "a" exists), which is where the install writes it.
QString installFilePath(const QString &installDir, const QString &manifestPath);

// True when the manifest path is relative and, once joined and cleaned, names something strictly
// below the cleaned installation directory. Inner ".." that stays inside is accepted.
bool isInsideInstallDir(const QString &installDir, const QString &manifestPath);

// The same rule with the installation directory resolved once, for a manifest of many entries.
class InstallRoot {
public:
    explicit InstallRoot(const QString &installDir);
    bool contains(const QString &manifestPath) const;
    // installFilePath for this directory.
    QString filePath(const QString &manifestPath) const;

private:
    QDir m_dir;
    QString m_prefix; // the cleaned absolute directory, ending in "/"
    LocalPath m_join;
};
