#include "update/check/UpdateChecker.h"

#include "platform/FileStampOf.h"
#include "update/base/BodyLimits.h"
#include "update/base/Diagnostics.h"
#include "update/check/CheckCache.h"
#include "update/check/FileDigest.h"
#include "update/manifest/InstallPath.h"
#include "update/manifest/LinkContainment.h"
#include "update/manifest/Manifest.h"
#include "update/net/Http.h"
#include "update/net/KeptResponse.h"
#include "update/trust/ManifestTrust.h"
#include "update/trust/RollbackFloor.h"

#include <QFile>

UpdateList staleFiles(const ManifestReading &manifest, const QString &installDir, CheckCache *cache)
{
    UpdateList stale;
    const InstallRoot root(installDir);
    LinkContainment links(installDir);
    for (auto it = manifest.entries.cbegin(); it != manifest.entries.cend(); ++it) {
        if (links.leadsOutside(it.key())) {
            reportProblem(it.key() + QStringLiteral(" is ignored: a link on its way leads out of "
                                                    "the installation directory"));
            continue;
        }
        const QString localPath = root.filePath(it.key());
        os::FileStamp stamp;
        // A directory "exists" but cannot be hashed, so it is listed too; so is a FIFO, which is
        // never opened, since opening it would wait for a writer.
        if (!stampOf(localPath, stamp) || !stamp.regular) {
            stale.append(it.value());
            continue;
        }
        QString digest = cache ? cache->trustedMd5(it.key(), stamp) : QString();
        if (digest.isEmpty()) {
            // The stamp and the time are taken before the read: a write during the read changes
            // the stamp or shows as too recent, so the next check reads the file again.
            const qint64 digestTime = os::currentTimeNs();
            digest = fileMd5(localPath);
            if (cache && !digest.isEmpty())
                cache->record(it.key(), stamp, digest, digestTime);
        }
        if (digest != it->md5) {
            // A patch from this very file may bring the new one in fewer bytes.
            UpdateEntry entry = it.value();
            entry.localMd5 = digest;
            stale.append(entry);
        }
    }
    return stale;
}

UpdateChecker::UpdateChecker(const QString &manifestUrl, const QString &installDir,
                             const QList<PublicKey> &trustedKeys, const QString &timestampsPath,
                             const QString &cacheDir)
    : m_manifestUrl(manifestUrl), m_installDir(installDir), m_trustedKeys(trustedKeys),
      m_timestampsPath(timestampsPath), m_cacheDir(cacheDir)
{}

bool UpdateChecker::fail(const QString &why)
{
    m_failure = why;
    return false;
}

bool UpdateChecker::checkForUpdates()
{
    // An unchanged manifest is not sent again: the kept body is revalidated, and on a 304 it goes
    // through every check below exactly as a fresh one would.
    KeptResponse keptManifest(m_manifestUrl, m_cacheDir);
    const bool haveManifest = keptManifest.load();
    QByteArray body;
    FetchResult manifestFetch =
        fetchRevalidated(m_manifestUrl, body, manifestBodyLimit,
                         haveManifest ? keptManifest.validators() : Validators());
    if (!manifestFetch)
        return fail(QStringLiteral("cannot fetch the manifest: ") + manifestFetch.failure);
    if (manifestFetch.notModified)
        body = keptManifest.takeBody();

    // Trust comes before parsing: not one byte of an unsigned manifest is read as XML.
    std::optional<qint64> signedAt;
    RollbackFloor floor(m_installDir, m_cacheDir, m_timestampsPath);
    const QString sigUrl = signatureUrl(m_manifestUrl);
    KeptResponse keptSignature(sigUrl, m_cacheDir);
    QByteArray signature;
    FetchResult signatureFetch;
    if (!m_trustedKeys.isEmpty() && !body.isEmpty()) {
        // A fresh manifest comes with a fresh signature, and a changed signature with a fresh
        // manifest: the two are only ever taken as a pair.
        const bool haveSignature = manifestFetch.notModified && keptSignature.load();
        signatureFetch =
            fetchRevalidated(sigUrl, signature, signatureBodyLimit,
                             haveSignature ? keptSignature.validators() : Validators());
        if (!signatureFetch)
            return fail(QStringLiteral("cannot fetch the manifest's signature: ") +
                        signatureFetch.failure);
        if (signatureFetch.notModified) {
            signature = keptSignature.takeBody();
        } else if (manifestFetch.notModified) {
            manifestFetch = fetchRevalidated(m_manifestUrl, body, manifestBodyLimit, Validators());
            if (!manifestFetch)
                return fail(QStringLiteral("cannot fetch the manifest: ") + manifestFetch.failure);
        }
        const ManifestTrust trust =
            checkManifestTrust(m_manifestUrl, body, signature, m_trustedKeys, floor, m_appId);
        if (!trust)
            return fail(QStringLiteral("the manifest %1 is refused: %2")
                            .arg(m_manifestUrl, trust.reason()));
        signedAt = trust.signature.timestamp;
    }
    if (body.isEmpty())
        return fail(QStringLiteral("the manifest %1 is empty").arg(m_manifestUrl));

    const ManifestReading manifest = readManifest(body, m_installDir);
    for (const QString &path : manifest.reservedPaths)
        reportProblem(path + QStringLiteral(" is ignored: the updater keeps that name for its own "
                                            "files"));
    if (manifest.foundFiles())
        m_message = manifest.message;
    if (!manifest)
        return fail(QStringLiteral("the manifest %1 is unusable: %2")
                        .arg(m_manifestUrl, QString::fromUtf8(manifest.reason())));
    // A signature vouches for the digests; MD5 alone can be forged by collision.
    if (!m_trustedKeys.isEmpty() && !manifest.everyEntryHasSha256())
        return fail(QStringLiteral("the manifest %1 is refused: a signed manifest must list a "
                                   "sha256 for every file")
                        .arg(m_manifestUrl));
    // Not fatal: the manifest is genuine; only the protection of later runs is weaker.
    if (signedAt) {
        if (const Result<> recorded = floor.record(m_manifestUrl, *signedAt); !recorded)
            reportProblem(recorded.problem());
    }
    // Kept only once it passed every check, so a revalidated body is always one that did. Then
    // the bytes go: the files are compared with what was read from them.
    if (!manifestFetch.notModified)
        keptManifest.save(body, manifestFetch.validators);
    if (!m_trustedKeys.isEmpty() && !signatureFetch.notModified)
        keptSignature.save(signature, signatureFetch.validators);
    body = QByteArray();

    CheckCache cache(m_installDir, m_cacheDir);
    m_updateList = staleFiles(manifest, m_installDir, &cache);
    cache.keepOnly(manifest.entries);
    if (!cache.save())
        reportProblem(QStringLiteral("cannot write the check cache ") + cache.filePath());
    return true;
}
