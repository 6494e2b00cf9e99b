#pragma once

#include "update/UpdateEntry.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// Small file fixtures shared by the tests.

// Writes bytes to dir/relativePath, creating directories; fails the calling test on error.
void writeFile(const QString &path, const QByteArray &bytes);
QByteArray readFile(const QString &path);
// Upper-case MD5 and SHA-256 of bytes, as a manifest writes them.
QString md5Of(const QByteArray &bytes);
QByteArray md5Bytes(const QByteArray &bytes); // the 16 bytes themselves
QString sha256Of(const QByteArray &bytes);

// Every entry below root: relative path -> "dir" or "file <md5> <mode>" (or "link -> target"), so
// two snapshots compare equal only when the tree is byte-for-byte and mode-for-mode the same.
QMap<QString, QString> treeSnapshot(const QString &root);
// Relative paths of the updater's staged files, backups and journal anywhere below root.
QStringList stagedFilesBelow(const QString &root);

// A manifest document listing the entries, each with the sha256, size and mode it sets (encoded
// forms aside), and an optional message.
QByteArray manifestXml(const UpdateList &files, const QString &message = {});

// size bytes that do not compress, the same for the same seed.
QByteArray incompressible(int size, quint32 seed);

// A C program of many small functions, compiled by the test with the system's cc (empty when it
// cannot be); changed, its first function grows, which moves all the code after it, as a
// release's change to one function does.
QByteArray compiledProgram(bool changed);
