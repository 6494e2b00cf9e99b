#include "update/UpdateChecker.h"

#include "update/CheckCache.h"
#include "update/Diagnostics.h"
#include "update/FileDigest.h"
#include "update/Http.h"
#include "update/InstallPath.h"
#include "update/Manifest.h"
#include "update/ManifestTimestamps.h"
#include "update/ManifestTrust.h"

#include <QFile>
#include <QSet>

UpdateList staleFiles(const ManifestReading &manifest, const QString &installDir, CheckCache *cache)
{
    UpdateList stale;
    for (auto it = manifest.entries.cbegin(); it != manifest.entries.cend(); ++it) {
        const QString localPath = installFilePath(installDir, it.key());
        os::FileStamp stamp;
        // A directory "exists" but cannot be hashed, so it is listed too; so is a FIFO, which is
        // never opened, since opening it would wait for a writer.
        if (!CheckCache::stampOf(localPath, stamp) || !stamp.regular) {
            stale.append(manifest.entry(it.key()));
            continue;
        }
        QString digest = cache ? cache->trustedMd5(it.key(), stamp) : QString();
        if (digest.isEmpty()) {
            // Taken before the read: a write during the read then shows as too recent to trust.
            const qint64 digestTime = os::currentTimeNs();
            digest = fileMd5(localPath);
            os::FileStamp after;
            if (cache && !digest.isEmpty() && CheckCache::stampOf(localPath, after) &&
                after == stamp)
                cache->record(it.key(), stamp, digest, QString(), digestTime);
        }
        if (digest != it.value())
            stale.append(manifest.entry(it.key()));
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
    QByteArray body;
    QString why;
    if (!fetchUrl(m_manifestUrl, body, manifestBodyLimit, &why))
        return fail(QStringLiteral("cannot fetch the manifest: ") + why);
    if (body.isEmpty())
        return fail(QStringLiteral("the manifest %1 is empty").arg(m_manifestUrl));

    // Trust comes before parsing: not one byte of an unsigned manifest is read as XML.
    std::optional<qint64> signedAt;
    ManifestTimestamps timestamps(m_timestampsPath);
    if (!m_trustedKeys.isEmpty()) {
        const QString sigUrl = signatureUrl(m_manifestUrl);
        QByteArray signature;
        if (!fetchUrl(sigUrl, signature, signatureBodyLimit, &why))
            return fail(QStringLiteral("cannot fetch the manifest's signature: ") + why);
        const ManifestTrust trust =
            checkManifestTrust(m_manifestUrl, body, signature, m_trustedKeys, timestamps);
        if (!trust)
            return fail(QStringLiteral("the manifest %1 is refused: %2")
                            .arg(m_manifestUrl, QString::fromUtf8(trust.reason())));
        signedAt = trust.signature.timestamp;
    }

    const ManifestReading manifest = readManifest(body, m_installDir);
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
    if (signedAt && !timestamps.record(m_manifestUrl, *signedAt))
        reportProblem(QStringLiteral("cannot record the manifest's signing time in ") +
                      timestamps.path());

    CheckCache cache(m_installDir, m_cacheDir);
    m_updateList = staleFiles(manifest, m_installDir, &cache);
    const QList<QString> listed = manifest.entries.keys();
    cache.keepOnly(QSet<QString>(listed.begin(), listed.end()));
    if (!cache.save())
        reportProblem(QStringLiteral("cannot write the check cache ") + cache.filePath());
    return true;
}
