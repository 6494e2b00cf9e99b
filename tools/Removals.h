#pragma once

#include "update/base/FileDigest.h"
#include "update/manifest/Manifest.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// A file an earlier release published that the new one takes back: its path and its bytes there.
struct Removal {
    QString path;
    RemovedBytes bytes;
};

struct RemovalsFound {
    QList<Removal> removals; // in path order, then by md5
    QStringList problems;    // "what: reason" for what could not be read
};

// Every file of the old trees that the new release (newFiles) lacks, one per distinct content at
// each path: never a file the excludes leave out (what the publisher does not manage), the tool's
// encodings folder, the manifest being written and its signature (at the same place relative to
// an old tree as skipRelative is to the new one), or an empty file. The same trees always give the
// same list.
RemovalsFound removalsFromOlderTrees(const QStringList &oldTrees,
                                     const QMap<QString, FileDigests> &newFiles,
                                     const QStringList &excludes, const QString &skipRelative);

// The removals of an earlier manifest (a file or an http(s) URL), read by the updater's rules, in
// the manifest's own order; carried forward except where the new release lists the path again or
// known already holds the same removal. At most limit of them (-1: no limit), the first ones.
struct CarriedRemovals {
    QList<Removal> removals;
    QString failure; // why the manifest could not be read; empty when it was
};
CarriedRemovals carriedRemovals(const QString &manifestSource,
                                const QMap<QString, FileDigests> &newFiles,
                                const QList<Removal> &known, int limit);
