#pragma once

#include "update/base/FileDigest.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

// What a walk of a release directory found. Converts to true only when every entry could go into a
// manifest that the updater can use.
struct ReleaseScan {
    // Relative path with "/" separators -> its digests and length, in UTF-16 code-unit order.
    QMap<QString, FileDigests> files;
    // Relative path -> permission bits (0777), on the systems that have them.
    QMap<QString, int> modes;
    // One line per entry that cannot be published, "path: reason".
    QStringList problems;
    qint64 bytes = 0;

    explicit operator bool() const { return problems.isEmpty(); }
};

// Called now and then during a walk with the files and bytes hashed so far.
using ScanProgress = std::function<void(int files, qint64 bytes)>;

// Walks root, hashing every regular file. Links to files inside the tree are published as their
// content; links to directories, links that leave the tree, broken links, FIFOs, sockets, devices,
// unreadable files and names the updater would read differently are problems. A relative path
// matching one of the globs is left out (a glob without "/" matches any single path component, one
// with "/" the whole path), and so are the file at skipPath (the manifest being written) and its
// signature beside it, skipPath + ".minisig". The files are hashed on threads threads; the result
// is the same on any number.
ReleaseScan scanRelease(const QString &root, const QStringList &excludes, const QString &skipPath,
                        const ScanProgress &progress = {}, int threads = 1);
