#pragma once

#include <QString>

// The names the updater gives its staged files and backups: ".upd-", six random characters of
// [A-Za-z0-9], ".part". Names of that pattern are never release files, unless a release lists one.

// A fresh random name of the pattern in dirPath (a path, not yet checked to be unused).
QString reservedName(const QString &dirPath);

// True for a file name of the pattern.
bool isReservedName(const QString &fileName);

// The names of the pattern in dirPath, found by a wildcard and then the exact pattern.
QStringList reservedNamesIn(const QString &dirPath);
