#include "update/check/UpdateChecker.h"

#include "platform/qt/Paths.h"
#include "platform/system/FreeMemory.h"
#include "update/base/BodyLimits.h"
#include "update/base/DigestText.h"
#include "update/base/FileDigest.h"
#include "update/base/Installation.h"
#include "update/base/Pieces.h"
#include "update/base/Prefetch.h"
#include "update/base/UnixTime.h"
#include "update/check/CheckCache.h"
#include "update/check/EntryStamps.h"
#include "update/check/FileHashing.h"
#include "update/check/PendingRemovals.h"
#include "update/check/ReleaseReading.h"
#include "update/check/RolloutCohort.h"
#include "update/manifest/InstallPath.h"
#include "update/manifest/LinkContainment.h"
#include "update/manifest/Manifest.h"
#include "update/net/Http.h"
#include "update/net/KeptResponse.h"
#include "update/trust/ManifestTrust.h"
#include "update/trust/RollbackFloor.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <vector>

namespace {

// A file the cache cannot vouch for, to be hashed afterwards with the others.
struct Unknown {
    int file; // in the files of its range, then of the whole check
    os::FileStamp stamp;
};

// What one range of the manifest's entries gives, looked at on a thread of its own.
struct RangeFindings {
    std::vector<PlannedFile> files;
    QStringList notes;
    QVector<Unknown> unknown;
    QVector<FileToHash> toHash;
    QSet<FileIdentity> listed; // gathered only where there are removals
};

void lookAt(ManifestEntries::const_iterator from, ManifestEntries::const_iterator to,
            const QString &installDir, const CheckCache *cache, bool removals, RangeFindings &found)
{
    const InstallRoot root(installDir);
    LinkContainment links(installDir);
    const QDir top(installDir);
    found.files.reserve(size_t(to - from));
    EntryStamps stamps(installDir);
    // An entry far enough ahead to be in the cache when its turn comes, and the strings of a
    // nearer one, whose entry already is.
    constexpr std::ptrdiff_t entryAhead = 16, textAhead = 8;
    for (auto it = from; it != to; ++it) {
        if (to - it > entryAhead)
            prefetchMemory(&it[entryAhead]);
        if (to - it > textAhead) {
            prefetchText(it[textAhead].path);
            prefetchText(it[textAhead].md5);
        }
        const LinkContainment::Way way = links.wayTo(it.key());
        if (way == LinkContainment::Way::Outside) {
            found.notes.append(it.key() + QStringLiteral(" is ignored: a link on its way leads out "
                                                         "of the installation directory"));
            continue;
        }
        const bool plain = isPlainPath(it.key());
        // Below a folder that is not there nothing is. A plain path is asked of its folder, held
        // while the entries after it in path order share it; only a path to clean, or a file to
        // hash, needs its full path built.
        const bool missing = way == LinkContainment::Way::Missing;
        const bool byFolder = isPlainRelative(it.key());
        const QString localPath =
            (missing && plain) || byFolder ? QString() : root.filePath(it.key());
        QByteArray localMd5;
        qint64 localSize = -1;
        // A directory "exists" but cannot be hashed, so it is listed too; so is a FIFO, which is
        // never opened, since opening it would wait for a writer.
        const std::optional<os::FileStamp> there = missing    ? std::nullopt
                                                   : byFolder ? stamps.stamp(it.key())
                                                              : qtos::stampOf(localPath);
        if (there && there->regular) {
            const os::FileStamp &stamp = *there;
            if (removals)
                found.listed.insert(identityOf(stamp));
            const QByteArray digest = cache ? cache->trustedMd5(it.key(), stamp) : QByteArray();
            if (digest.isEmpty()) {
                found.unknown.append({int(found.files.size()), stamp});
                found.toHash.append(
                    {localPath.isNull() ? root.filePath(it.key()) : localPath, stamp});
            } else if (digestText(digest) == it->md5) {
                continue;
            } else {
                // A patch from this very file may bring the new one in fewer bytes.
                localMd5 = digest;
                localSize = qint64(stamp.size);
            }
        }
        PlannedFile file;
        file.entry = it.value();
        file.localMd5 = localMd5;
        file.localSize = localSize;
        // A plain path is its own journal path (the same string, shared): only a spelling to
        // clean asks the folder.
        if (plain) {
            file.relative = it.key();
        } else {
            const QString relative = top.relativeFilePath(localPath);
            file.relative = relative.isEmpty() ? QStringLiteral(".") : relative;
        }
        found.files.push_back(std::move(file));
    }
}

} // namespace

StaleFiles staleFiles(const ManifestReading &manifest, const Installation &installation,
                      CheckCache *cache, const QString &hostPath)
{
    StaleFiles stale;
    // What the listed files are, for removals that name one of them another way.
    const bool removals = !manifest.removals.isEmpty();
    const QString installDir = installation.path();
    // The entries of a large release are looked at in ranges on several threads (each with its
    // own lookups of the folders on the way, the cache only read), then put together in order.
    const int entries = manifest.entries.size();
    std::vector<RangeFindings> ranges(size_t(piecesFor(size_t(entries), 4096)));
    // Room for a planned file of every entry, in the ranges and put together, taken here from the
    // pages a large manifest's reading just left free, which fresh pages would cost a fault each
    // (9,000 for 200,000 files); then the rest of them go back, since the ranges' threads take
    // what else they need from memory of their own beside them.
    for (size_t range = 0; range < ranges.size(); ++range) {
        const auto span = pieceRange(size_t(entries), int(range), int(ranges.size()));
        ranges[range].files.reserve(span.second - span.first);
    }
    stale.files.reserve(entries);
    os::returnFreedPages();
    runInPieces(int(ranges.size()), [&](int range) {
        const auto span = pieceRange(size_t(entries), range, int(ranges.size()));
        lookAt(manifest.entries.cbegin() + std::ptrdiff_t(span.first),
               manifest.entries.cbegin() + std::ptrdiff_t(span.second), installDir, cache, removals,
               ranges[size_t(range)]);
    });
    QSet<FileIdentity> listed;
    QVector<Unknown> unknown;
    QVector<FileToHash> toHash;
    for (RangeFindings &found : ranges) {
        const int offset = int(stale.files.size());
        for (const Unknown &file : found.unknown)
            unknown.append({offset + file.file, file.stamp});
        toHash += found.toHash;
        listed.unite(found.listed);
        stale.notes += found.notes;
        for (PlannedFile &file : found.files)
            stale.files.append(std::move(file));
        found = RangeFindings();
    }
    // Most of a release that is nearly up to date would be room for nothing.
    if (stale.files.size() < stale.files.capacity() / 2)
        stale.files.squeeze();
    // What the ranges held is free on their threads' heaps, where the window could not reuse it.
    if (ranges.size() > 1)
        os::returnFreedPages();
    // The stamp and the time are taken before the read: a write during the read changes the stamp
    // or shows as too recent, so the next check reads the file again.
    const QVector<HashedFile> hashed = md5OfFiles(toHash);
    QVector<bool> upToDate(stale.files.size(), false);
    for (int i = 0; i < unknown.size(); ++i) {
        PlannedFile &file = stale.files[unknown[i].file];
        const HashedFile &digest = hashed[i];
        if (cache && !digest.md5.isEmpty())
            cache->record(file.entry.path, unknown[i].stamp, digest.md5, digest.digestTimeNs);
        if (digestText(digest.md5) == file.entry.md5) {
            upToDate[unknown[i].file] = true;
            continue;
        }
        file.localMd5 = digest.md5;
        file.localSize = unknown[i].stamp.size;
    }
    if (!unknown.isEmpty()) {
        QVector<PlannedFile> still;
        still.reserve(int(std::count(upToDate.cbegin(), upToDate.cend(), false)));
        for (int i = 0; i < stale.files.size(); ++i) {
            if (!upToDate[i])
                still.append(std::move(stale.files[i]));
        }
        stale.files = std::move(still);
        // The room the files found up to date took goes back before the cache is written.
        if (ranges.size() > 1)
            os::returnFreedPages();
    }
    PendingRemovals pending = pendingRemovals(manifest, installation, cache, hostPath, listed);
    stale.removals = std::move(pending.removals);
    stale.notes += pending.notes;
    return stale;
}

UpdateChecker::UpdateChecker(const QString &manifestUrl, const QString &installDir,
                             const QList<PublicKey> &trustedKeys, const QString &timestampsPath,
                             const QString &cacheDir)
    : UpdateChecker(manifestUrl, std::make_shared<const Installation>(installDir), trustedKeys,
                    timestampsPath, cacheDir)
{}

UpdateChecker::UpdateChecker(const QString &manifestUrl,
                             std::shared_ptr<const Installation> installation,
                             const QList<PublicKey> &trustedKeys, const QString &timestampsPath,
                             const QString &cacheDir)
    : m_manifestUrl(manifestUrl), m_trustedKeys(trustedKeys), m_timestampsPath(timestampsPath),
      m_cacheDir(cacheDir)
{
    m_plan.installation = std::move(installation);
    // The pass records what it installed in the cache this check read.
    m_plan.cacheDir = m_cacheDir;
}

Result<> UpdateChecker::check()
{
    const auto fail = [](const QString &why) { return Result<>::failure(why); };
    // An unchanged manifest is not sent again: the kept body is revalidated, and on a 304 it goes
    // through every check below exactly as a fresh one would.
    KeptResponse keptManifest(m_manifestUrl, m_cacheDir);
    const bool haveManifest = keptManifest.load();
    QByteArray body;
    Result<Fetched> manifestFetch =
        fetchRevalidated(m_manifestUrl, body, manifestBodyLimit,
                         haveManifest ? keptManifest.validators() : Validators());
    if (!manifestFetch)
        return fail(QStringLiteral("cannot fetch the manifest: ") + manifestFetch.problem());
    if (manifestFetch->notModified)
        body = keptManifest.takeBody();
    else
        keptManifest.forgetUnless(body);

    // Trust comes before parsing: not one byte of an unsigned manifest is read as XML.
    std::optional<qint64> signedAt;
    std::optional<qint64> floorAhead; // a floor no release reached, to be set to signedAt
    const Installation &installation = *m_plan.installation;
    RollbackFloor floor(installation, m_cacheDir, m_timestampsPath);
    const QString sigUrl = signatureUrl(m_manifestUrl);
    KeptResponse keptSignature(sigUrl, m_cacheDir);
    QByteArray signature;
    Fetched signatureFetched;
    if (!m_trustedKeys.isEmpty() && !body.isEmpty()) {
        // A fresh manifest comes with a fresh signature, and a changed signature with a fresh
        // manifest: the two are only ever taken as a pair.
        const bool haveSignature = manifestFetch->notModified && keptSignature.load();
        const Result<Fetched> signatureFetch =
            fetchRevalidated(sigUrl, signature, signatureBodyLimit,
                             haveSignature ? keptSignature.validators() : Validators());
        if (!signatureFetch)
            return fail(QStringLiteral("cannot fetch the manifest's signature: ") +
                        signatureFetch.problem());
        signatureFetched = signatureFetch.value();
        if (signatureFetched.notModified) {
            signature = keptSignature.takeBody();
        } else if (manifestFetch->notModified) {
            manifestFetch = fetchRevalidated(m_manifestUrl, body, manifestBodyLimit, Validators());
            if (!manifestFetch)
                return fail(QStringLiteral("cannot fetch the manifest: ") +
                            manifestFetch.problem());
        }
        const ManifestTrust trust = checkManifestTrust(
            m_manifestUrl, body, signature, m_trustedKeys, floor, m_appId, m_requireExpiry);
        if (!trust)
            return fail(QStringLiteral("the manifest %1 is refused: %2")
                            .arg(m_manifestUrl, trust.problem()));
        signedAt = trust.signature.timestamp;
        if (trust.floorAhead)
            floorAhead = trust.floor;
    }
    if (body.isEmpty())
        return fail(QStringLiteral("the manifest %1 is empty").arg(m_manifestUrl));
    m_plan.manifestSha256 = QCryptographicHash::hash(body, QCryptographicHash::Sha256);

    // A revalidated body is not kept again, so it is handed over whole; a fresh one is still to
    // be kept, and is read from a copy.
    const ReleaseReading read =
        readRelease(manifestFetch->notModified ? std::move(body) : body, installation.path(),
                    !m_trustedKeys.isEmpty(), m_manifestUrl);
    m_notes += read.notes;
    // The message of a manifest whose every file was refused still counts.
    if (read.manifest.foundFiles()) {
        m_plan.message = read.manifest.message;
        m_plan.version = read.manifest.version;
        m_plan.notes = read.manifest.notes;
        m_plan.notesMarkdown = read.manifest.notesMarkdown;
    }
    if (!read)
        return fail(read.refusal);
    // Not fatal: the manifest is genuine; only the protection of later runs is weaker.
    if (signedAt && floorAhead) {
        const Result<> reset = floor.reset(m_manifestUrl, *signedAt);
        m_notes.append(
            QStringLiteral("the rollback floor of %1 lay ahead of this machine's clock (%2), so "
                           "no release reached it: it was planted or set by a wrong clock; %3")
                .arg(m_manifestUrl, isoTime(*floorAhead),
                     reset ? QStringLiteral("it is now this manifest's signing time, %1 (kept in "
                                            "%2)")
                                 .arg(isoTime(*signedAt), floor.places())
                           : reset.problem()));
    } else if (signedAt) {
        if (const Result<> recorded = floor.record(m_manifestUrl, *signedAt); !recorded)
            m_notes.append(recorded.problem());
    }
    // Kept only once it passed every check, so a revalidated body is always one that did. Then
    // the bytes go: the files are compared with what was read from them.
    if (!manifestFetch->notModified)
        keptManifest.save(body, manifestFetch->validators);
    if (!m_trustedKeys.isEmpty() && !signatureFetched.notModified)
        keptSignature.save(signature, signatureFetched.validators);
    body = QByteArray();

    // A release still rolling out is offered to this installation once its turn comes, and a
    // rollout that cannot be read holds it back from every one (a typo must not release it to
    // all at once): either way nothing else is looked at or changed.
    const ManifestRollout &rollout = read.manifest.rollout;
    if (rollout.state == ManifestRollout::Malformed) {
        m_notes.append(QStringLiteral("the release of %1 is held back from every installation: %2")
                           .arg(m_manifestUrl, rollout.fault));
        m_heldBack = true;
        return Result<>::success();
    }
    if (rollout.state == ManifestRollout::Set) {
        const auto [cohort, unkept] = RolloutCohort(installation, m_cacheDir).cohort();
        if (!unkept.isEmpty())
            m_notes.append(unkept);
        if (!rollout.admits(cohort, QDateTime::currentSecsSinceEpoch())) {
            m_notes.append(QStringLiteral("the release of %1 is rolling out; this installation's "
                                          "turn comes at %2")
                               .arg(m_manifestUrl, rolloutStartText(rollout.turnOf(cohort))));
            m_heldBack = true;
            return Result<>::success();
        }
    }

    CheckCache cache(installation, m_cacheDir);
    StaleFiles stale = staleFiles(read.manifest, installation, &cache,
                                  hostPathFor(installation.path(), m_hostName));
    m_plan.files = std::move(stale.files);
    m_plan.removals = std::move(stale.removals);
    setHost(m_plan, m_hostName);
    m_notes += stale.notes;
    cache.keepOnly(read.manifest.entries, read.manifest.removals);
    m_listed = read.manifest.entries;
    if (const Result<> saved = cache.save(); !saved)
        m_notes.append(QStringLiteral("cannot write the check cache: ") + saved.problem());
    return Result<>::success();
}
