#pragma once

#include "update/UpdateEntry.h"
#include "update/base/FileDigest.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// The folder below WebPath that serves the encoded forms of the release's files, each named by the
// sha256 of its own bytes, so that changed bytes always get a new URL and an unchanged encoding
// keeps its URL from release to release. The tool writes them into a folder of its own (outside
// the release tree, which it only reads) that the publisher uploads there; a folder of this name
// at the top of a tree (an older run's) is never a release file.
inline const char encodingsFolder[] = "updater-encodings";

struct EncodingOptions {
    QString folder;      // where the encodings are written (uploaded as WebPath's encodingsFolder);
                         // empty: none written, none tidied
    QString cacheFolder; // the encodings of earlier runs, found again by what they were made
                         // from (EncodingCache); empty for none
    bool compress = false; // a zstd copy of each file, where it saves at least a tenth
    QStringList deltaFrom; // older release trees: a zstd patch and an lzpatch from each changed
                           // file
    int threads = 1;       // files encoded at once, each on one thread
    // What the files encoded at once may take in all, by an estimate of each (its bytes, its
    // reference's and the encoder's tables); a file larger than this alone runs by itself.
    qint64 memoryBudget = qint64(2) << 30;
};

struct Encodings {
    QMap<QString, QList<EncodedForm>> forms; // relative path -> its encodings, smallest first
    QStringList problems;                    // "path: reason" for what could not be written
    qint64 rawBytes = 0;                     // of the files that got an encoding
    qint64 copyBytes = 0, patchBytes = 0;    // of the smallest form of each such file
    int copies = 0, patches = 0;
    int encoded = 0, cached = 0; // encodings tried, and of them those an earlier run had made

    explicit operator bool() const { return problems.isEmpty(); }
};

// Writes the encodings worth keeping for the files of root into options.folder and removes the ones
// of earlier runs that no file uses any more. A copy is kept when it is at least
// 10 % smaller than the file; a zstd patch (the older file as its reference, as zstd --patch-from
// makes it) when it is at least 10 % smaller than the copy, or than the file without a copy; an
// lzpatch when it is that much smaller and also at least 5 % smaller than the zstd patch from the
// same file (which clients that do not know lzpatches take). The same
// trees always give the same bytes on any number of threads: fixed levels and windows, each file's
// encoder on one thread, a deterministic use of the reference, and the results taken in path
// order.
Encodings writeEncodings(const QString &root, const QMap<QString, FileDigests> &files,
                         const EncodingOptions &options);
