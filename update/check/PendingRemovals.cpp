#include "update/check/PendingRemovals.h"

#include "platform/files/Digest.h"
#include "platform/process/OsProcess.h"
#include "platform/qt/Paths.h"
#include "update/base/DigestText.h"
#include "update/base/FileDigest.h"
#include "update/base/Installation.h"
#include "update/check/CheckCache.h"
#include "update/check/EntryStamps.h"
#include "update/manifest/InstallPath.h"
#include "update/manifest/LinkContainment.h"
#include "update/plan/RemovalMatch.h"

#include <QDir>
#include <QHash>

#include <optional>

namespace {

// The files no removal may take, by identity: the updater's own and the host.
QSet<FileIdentity> protectedFiles(const QString &hostPath)
{
    QSet<FileIdentity> kept;
    for (const os::NativeString &image : os::ownImageFiles()) {
        if (const std::optional<os::FileStamp> stamp = os::fileStamp(image))
            kept.insert(identityOf(*stamp));
    }
    if (hostPath.isEmpty())
        return kept;
    if (const std::optional<os::FileStamp> stamp = qtos::stampOf(hostPath))
        kept.insert(identityOf(*stamp));
    return kept;
}

#ifdef _WIN32
// A name as Windows compares it: any letter case, trailing dots and spaces of each name dropped.
QString windowsFolded(const QString &path)
{
    QStringList names = path.split(QLatin1Char('/'));
    for (QString &name : names) {
        while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
            name.chop(1);
        name = name.toCaseFolded();
    }
    return names.join(QLatin1Char('/'));
}
#endif

QString folderOf(const QString &plainPath)
{
    return plainPath.left(qMax(plainPath.lastIndexOf(QLatin1Char('/')), 0));
}

// What a check knows of a folder its removals name.
struct FolderLook {
    QByteArray names; // the MD5 of the names the removals ask for there, in path order
    // The folder's own, and the clock, taken before any name was asked; none when the folder
    // cannot be held (it is not there), and then no record is made.
    std::optional<os::FileStamp> stamp;
    qint64 timeNs = 0;
    bool settled = false;     // an earlier check found nothing to take there, and it is unchanged
    bool nothingThere = true; // no regular file stood at any of its names this time
};

// The folders of the plain removal paths, each settled when the cache vouches that none of its
// names has a file to take: a warm check of a release that carries its removals forward then
// asks the folder once rather than each name. The record of a folder that is not settled goes; it
// is made again from what this check finds.
QHash<QString, FolderLook> settledFolders(const ManifestReading &manifest, EntryStamps &stamps,
                                          CheckCache *cache)
{
    QHash<QString, FolderLook> folders;
    if (!cache)
        return folders;
    QHash<QString, QByteArray> names;
    for (auto it = manifest.removals.cbegin(); it != manifest.removals.cend(); ++it) {
        if (!isPlainRelative(it.key()))
            continue;
        const QString folder = folderOf(it.key());
        QByteArray &asked = names[folder];
        asked += it.key().mid(folder.isEmpty() ? 0 : folder.size() + 1).toUtf8();
        asked += '\0';
    }
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        FolderLook &look = folders[it.key()];
        look.names = QByteArray::fromStdString(
            os::Digest::of(os::Digest::Kind::Md5, it->constData(), size_t(it->size())));
        look.timeNs = os::currentTimeNs();
        look.stamp = stamps.folderStamp(it.key());
        look.settled = look.stamp && cache->trustedAbsent(it.key(), *look.stamp, look.names);
        if (!look.settled)
            cache->forgetAbsent(it.key());
    }
    return folders;
}

} // namespace

PendingRemovals pendingRemovals(const ManifestReading &manifest, const Installation &installation,
                                CheckCache *cache, const QString &hostPath,
                                const QSet<FileIdentity> &listed)
{
    PendingRemovals pending;
    if (manifest.removals.isEmpty() && manifest.emptyRemovals.isEmpty())
        return pending;
    for (const QString &path : manifest.emptyRemovals)
        pending.notes.append(path + QStringLiteral(" is not removed: an empty file proves nothing "
                                                   "about who made it"));
    const QString installDir = installation.path();
    const InstallRoot root(installDir);
    LinkContainment links(installDir);
    const QDir top(installDir);
    const QSet<FileIdentity> kept = protectedFiles(hostPath);
    // In path order, most removals are asked of a folder already held.
    EntryStamps stamps(installDir);
    // The listed paths in their one form (and on Windows as it compares names), gathered once a
    // removal finds a file: most removals of a release that carries them forward find none.
    QSet<QString> listedPaths;
    bool gathered = false;
    const auto isListed = [&](const QString &path) {
        if (!gathered) {
            for (auto it = manifest.entries.cbegin(); it != manifest.entries.cend(); ++it) {
#ifdef _WIN32
                listedPaths.insert(windowsFolded(normalisedPath(it.key())));
#else
                listedPaths.insert(normalisedPath(it.key()));
#endif
            }
            gathered = true;
        }
#ifdef _WIN32
        return listedPaths.contains(windowsFolded(path));
#else
        return listedPaths.contains(path);
#endif
    };
    QHash<QString, FolderLook> folders = settledFolders(manifest, stamps, cache);
    // Most removals share the folder of the one before.
    QString lastFolder;
    FolderLook *lastLook = nullptr;
    const auto lookOf = [&](const QString &path) -> FolderLook * {
        if (!isPlainRelative(path) || folders.isEmpty())
            return nullptr;
        const QStringView folder =
            QStringView(path).left(qMax(path.lastIndexOf(QLatin1Char('/')), 0));
        if (!lastLook || folder != lastFolder) {
            lastFolder = folder.toString();
            const auto found = folders.find(lastFolder);
            lastLook = found == folders.end() ? nullptr : &*found;
        }
        return lastLook;
    };
    for (auto it = manifest.removals.cbegin(); it != manifest.removals.cend(); ++it) {
        const QString &path = it.key();
        FolderLook *const folder = lookOf(path);
        if (folder && folder->settled)
            continue;
        // Nothing there, wherever a link on the way may lead: the removal is done (most of them,
        // in a release that carries its removals forward). Anything but a regular file is never
        // removed.
        const std::optional<os::FileStamp> there = stamps.stamp(path);
        if (!there || !there->regular)
            continue;
        const os::FileStamp &stamp = *there;
        if (folder)
            folder->nothingThere = false;
        const QString localPath = root.filePath(path);
        if (links.leadsOutside(path)) {
            pending.notes.append(path + QStringLiteral(" is not removed: a link on its way leads "
                                                       "out of the installation directory"));
            continue;
        }
        const FileIdentity identity = identityOf(stamp);
        if (isListed(path) || listed.contains(identity)) {
            pending.notes.append(path + QStringLiteral(" is not removed: it is a file the release "
                                                       "lists, named another way"));
            continue;
        }
        if (kept.contains(identity)) {
            pending.notes.append(path + QStringLiteral(" is not removed: it is the host or one of "
                                                       "the updater's own files"));
            continue;
        }
        QByteArray md5 = cache ? cache->trustedMd5(path, stamp) : QByteArray();
        if (md5.isEmpty()) {
            const qint64 digestTime = os::currentTimeNs();
            md5 = stampedFileMd5(localPath, stamp);
            if (cache && !md5.isEmpty())
                cache->record(path, stamp, md5, digestTime);
        }
        const RemovedBytes *matched = matchingRemovedBytes(it.value(), digestText(md5), [&] {
            const Result<FileDigests> digests = stampedFileDigests(localPath, stamp);
            return digests ? digests->sha256 : QString();
        });
        if (!matched) {
            pending.notes.append(path + QStringLiteral(" is kept: its bytes are not those an "
                                                       "earlier release published there"));
            continue;
        }
        PlannedFile file;
        file.kind = PlannedFile::Remove;
        file.entry = UpdateEntry(path, matched->md5, matched->sha256);
        const QString relative = top.relativeFilePath(localPath);
        file.relative = relative.isEmpty() ? QStringLiteral(".") : relative;
        file.localMd5 = md5;
        file.localSize = qint64(stamp.size);
        file.removable = new PlannedFile::Removable;
        file.removable->bytes = it.value();
        file.removable->stamp = stamp;
        pending.removals.append(file);
    }
    if (cache) {
        for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
            if (it->stamp && !it->settled && it->nothingThere)
                cache->recordAbsent(it.key(), *it->stamp, it->names, it->timeNs);
        }
    }
    return pending;
}
