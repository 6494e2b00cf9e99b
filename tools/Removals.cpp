/*
 * Works out which files a release takes back, from two sources: older release trees, which are
 * scanned again, and an earlier manifest, which is read and filtered. Both drop paths that the new
 * release still has. The trees are meant to be handled first, since their result is passed to the
 * manifest step as the removals already known.
 */
#include "Removals.h"

#include "ReleaseScan.h"

#include "update/base/DigestText.h"
#include "update/check/PublishedRelease.h"
#include "update/manifest/InstallPath.h"

#include <pugixml.hpp>

#include <QDir>
#include <QSet>

#include <algorithm>

namespace {

// Identifies a removal by path and both digests, so the same path with different contents counts
// as separate removals.
QString keyOf(const Removal &removal)
{
    return removal.path + QLatin1Char('\n') + removal.bytes.md5 + removal.bytes.sha256;
}

} // namespace

RemovalsFound removalsFromOlderTrees(const QStringList &oldTrees,
                                     const QMap<QString, FileDigests> &newFiles,
                                     const QStringList &excludes, const QString &skipRelative)
{
    RemovalsFound found;
    QMap<QString, QList<RemovedBytes>> byPath;
    for (const QString &tree : oldTrees) {
        // The old tree's manifest and signature, if it holds them where the new one is written.
        const QString skip = skipRelative.isEmpty() ? QString() : QDir(tree).filePath(skipRelative);
        const ReleaseScan scan = scanRelease(tree, excludes, skip);
        // What cannot be read there is no file of the new release's; it is named, and left.
        for (const QString &problem : scan.problems)
            found.problems.append(tree + QStringLiteral(": ") + problem);
        for (auto it = scan.files.cbegin(); it != scan.files.cend(); ++it) {
            // A path the new release still has is skipped even when its content changed: that is
            // an update, not a removal.
            if (newFiles.contains(it.key()) || it->md5 == QLatin1String(emptyFileMd5))
                continue;
            const RemovedBytes bytes{it->md5, it->sha256};
            // Two older trees with the same bytes at a path give one entry; different bytes give
            // one entry each.
            QList<RemovedBytes> &known = byPath[it.key()];
            if (!known.contains(bytes))
                known.append(bytes);
        }
    }
    // The map orders the paths and the sort orders the contents of each, so the order of oldTrees
    // does not decide the order of the list.
    for (auto it = byPath.begin(); it != byPath.end(); ++it) {
        std::sort(it->begin(), it->end(),
                  [](const RemovedBytes &a, const RemovedBytes &b) { return a.md5 < b.md5; });
        for (const RemovedBytes &bytes : *it)
            found.removals.append({it.key(), bytes});
    }
    return found;
}

CarriedRemovals carriedRemovals(const QString &manifestSource,
                                const QMap<QString, FileDigests> &newFiles,
                                const QList<Removal> &known, int limit)
{
    CarriedRemovals carried;
    const Result<QByteArray> bytes = readManifestSource(manifestSource);
    if (!bytes) {
        carried.failure = bytes.problem();
        return carried;
    }
    // What the updater would take of it, by its rules; then the elements in the document's order.
    const ManifestReading reading = readManifest(bytes.value(), QStringLiteral("/"));
    if (!reading.foundFiles()) {
        carried.failure = manifestSource + QStringLiteral(": ") + reading.problem();
        return carried;
    }
    // Normalised like the manifest's paths below, so that different spellings of one path still
    // compare equal.
    QSet<QString> listed;
    for (auto it = newFiles.cbegin(); it != newFiles.cend(); ++it)
        listed.insert(normalisedPath(it.key()));
    // The document is parsed again because reading.removals is looked up by path and does not give
    // the order of the elements.
    pugi::xml_document doc;
    doc.load_buffer(bytes->constData(), size_t(bytes->size()));
    QSet<QString> taken;
    for (const Removal &removal : known)
        taken.insert(keyOf(removal));
    for (pugi::xml_node node = doc.child("files").child("remove"); node;
         node = node.next_sibling("remove")) {
        // Counts only what has been carried, not known or skipped elements. A limit of 0 carries
        // nothing, and a negative one never stops the loop.
        if (limit >= 0 && carried.removals.size() >= limit)
            break;
        const QString path = normalisedPath(QString::fromUtf8(node.attribute("path").value()));
        const QList<RemovedBytes> usable = reading.removals.value(path);
        // Upper case gives one form to digests that differ only in letter case, as the comparisons
        // below are on text.
        const RemovedBytes bytesThere{
            QString::fromUtf8(node.attribute("md5").value()).toUpper(),
            QString::fromUtf8(node.attribute("sha256").value()).toUpper()};
        const Removal removal{path, bytesThere};
        if (!usable.contains(bytesThere) || listed.contains(path) || taken.contains(keyOf(removal)))
            continue;
        // Recorded at once, so a repeated element later in the same document is skipped too.
        taken.insert(keyOf(removal));
        carried.removals.append(removal);
    }
    return carried;
}
