#pragma once

#include "update/UpdateEntry.h"
#include "update/base/Result.h"

#include <QByteArray>

#include <QList>
#include <QString>
#include <QStringList>

// What a publisher asks of a release before shipping it, answered as the updater would answer:
// the manifest read from a file or over HTTP within the updater's limits, its minisign signature
// checked against a key when one is given, its entries read by the updater's own rules, and which
// files of an installation differ.

struct PublishedFile {
    UpdateEntry entry;
    QString localPath; // where the updater would install it
};

struct PublishedRelease {
    QString failure;            // why an updater would refuse the manifest; empty when it reads it
    QStringList notes;          // what an updater would set aside, and why, a line each
    QList<PublishedFile> files; // every entry, in the manifest's path order
    UpdateList stale;           // the entries whose installed file differs
    QStringList removals;       // the paths whose file an updater would remove, in path order
    // Why an updater would offer the release to no installation (a rollout it cannot read);
    // empty when it would offer it.
    QString heldBack;
};

// The bytes of a manifest from a file or an http(s) URL, within the updater's own bound; why not,
// naming the source.
Result<QByteArray> readManifestSource(const QString &source);

// manifestSource: a file, or an http(s) URL, whose signature is then fetched where the updater
// fetches it (SOURCE.minisig beside a file). keyText: empty for none, a minisign.pub file or the
// key itself. With a key every file must list its sha256, and a file differs unless both its
// digests match (a file forged to collide with its MD5 still fails on its SHA-256); without, the
// updater's MD5 check decides. The removals are those an updater would make (never the host's,
// which is not known here).
PublishedRelease checkPublishedRelease(const QString &manifestSource, const QString &installDir,
                                       const QString &keyText);
