/*
 * Runs a manifest through the steps an updater takes and gathers the outcome in one
 * PublishedRelease. The bytes are read first; with a key, the signature and its expiry are then
 * checked before anything in the manifest is parsed. readRelease and staleFiles supply notes, the
 * refusal and the removals. Which files differ comes from staleFiles without a key, and from
 * hashing each listed file here with one. A failure ends the check at that step, so what later
 * steps would fill stays empty.
 */
#include "update/check/PublishedRelease.h"

#include "update/base/BodyLimits.h"
#include "update/base/FileDigest.h"
#include "update/base/Installation.h"
#include "update/check/ReleaseReading.h"
#include "update/check/UpdateChecker.h"
#include "update/manifest/InstallPath.h"
#include "update/manifest/Manifest.h"
#include "update/net/CurlGlobal.h"
#include "update/net/Http.h"
#include "update/trust/ManifestTrust.h"
#include "update/trust/Signature.h"

#include <QFile>
#include <QFileInfo>

#include <optional>

namespace {

// Reads a manifest or its signature from a file or over HTTP, within the updater's own limits.
Result<QByteArray> readSource(const QString &source, qint64 limit)
{
    if (isHttpUrl(source)) {
        const CurlGlobal curl;
        return fetchUrl(source, limit);
    }
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return Result<QByteArray>::failure(source + QStringLiteral(": ") + file.errorString());
    // One byte more than the limit is asked for: a file of exactly the limit passes, and a longer
    // one shows itself by that extra byte without being read whole.
    QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit)
        return Result<QByteArray>::failure(source +
                                           QStringLiteral(": larger than an updater accepts"));
    return bytes;
}

// A minisign.pub file when one exists at the text, else the key itself.
std::optional<PublicKey> readPublicKey(const QString &text)
{
    QFile file(text);
    if (file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = file.readAll().split('\n');
        // In a minisign.pub file the first line is a comment and the key stands on the second. A
        // file of one line, or an empty one, gives no key.
        return lines.size() > 1 ? parsePublicKey(lines.at(1)) : std::nullopt;
    }
    return parsePublicKey(text.toLatin1());
}

PublishedRelease refused(const QString &why)
{
    PublishedRelease release;
    release.failure = why;
    return release;
}

} // namespace

Result<QByteArray> readManifestSource(const QString &source)
{
    return readSource(source, manifestBodyLimit);
}

PublishedRelease checkPublishedRelease(const QString &manifestSource, const QString &installDir,
                                       const QString &keyText)
{
    const Result<QByteArray> source = readSource(manifestSource, manifestBodyLimit);
    if (!source)
        return refused(source.problem());
    const QByteArray &bytes = source.value();

    const bool keyed = !keyText.isEmpty();
    QString times;
    if (keyed) {
        const std::optional<PublicKey> key = readPublicKey(keyText);
        if (!key)
            return refused(keyText + QStringLiteral(": not a minisign public key"));
        const QString sigSource = isHttpUrl(manifestSource)
                                      ? signatureUrl(manifestSource)
                                      : manifestSource + QStringLiteral(".minisig");
        const Result<QByteArray> signature = readSource(sigSource, signatureBodyLimit);
        if (!signature)
            return refused(signature.problem());
        // The signature covers the raw bytes, so the same unchanged bytes go to verifySignature
        // here and to readRelease below.
        const SignatureCheck check = verifySignature(bytes, signature.value(), {*key});
        if (!check)
            return refused(sigSource + QStringLiteral(": ") + check.problem());
        if (const ManifestTrust expiring = checkExpiry(check, false); !expiring)
            return refused(sigSource + QStringLiteral(": ") + expiring.problem());
        times = sigSource + QStringLiteral(": ") + signatureTimes(check);
    }

    // The updater's own reading, notes and keyed rules included, so the two cannot drift.
    const ReleaseReading read = readRelease(bytes, installDir, keyed, manifestSource);
    PublishedRelease release;
    if (!times.isEmpty())
        release.notes.append(times);
    release.notes += read.notes;
    if (!read.manifest.version.isEmpty())
        release.notes.append(QStringLiteral("the release is version ") + read.manifest.version);
    if (!read.manifest.notes.isEmpty())
        release.notes.append(QStringLiteral("the release has notes of %1 characters, in %2")
                                 .arg(read.manifest.notes.size())
                                 .arg(read.manifest.notesMarkdown ? QStringLiteral("Markdown")
                                                                  : QStringLiteral("plain text")));
    // A malformed rollout does not end the check: it only fills heldBack, and the files are still
    // compared, so the publisher learns of both at once.
    const ManifestRollout &rollout = read.manifest.rollout;
    if (rollout.state == ManifestRollout::Malformed)
        release.heldBack = rollout.fault;
    else if (rollout.state == ManifestRollout::Set)
        release.notes.append(QStringLiteral("the release rolls out from %1 over %2 hours")
                                 .arg(rolloutStartText(rollout.start))
                                 .arg(rollout.hours));
    // Refused only now, so that the notes gathered above go back with the refusal; files, stale
    // and removals stay empty.
    if (!read) {
        release.failure = read.refusal;
        return release;
    }
    const ManifestReading &manifest = read.manifest;
    for (auto it = manifest.entries.cbegin(); it != manifest.entries.cend(); ++it)
        release.files.append({it.value(), installFilePath(installDir, it.key())});
    const Installation installation(installDir);
    StaleFiles stale = staleFiles(manifest, installation);
    release.notes += stale.notes;
    for (const PlannedFile &removal : stale.removals)
        release.removals.append(removal.entry.path);
    // Without a key the MD5 comparison in staleFiles is the answer. With one, its list of files is
    // passed over, and only its notes and removals count.
    if (!keyed) {
        for (const PlannedFile &file : stale.files)
            release.stale.append(file.entry);
        return release;
    }
    // Each file is read once for both digests.
    for (const PublishedFile &file : release.files) {
        // Where no file stands, the default result takes the place of the digests and the entry
        // counts as stale: readRelease has already refused a keyed manifest with an empty sha256,
        // so empty digests cannot match.
        const Result<FileDigests> digests = QFileInfo(file.localPath).isFile()
                                                ? fileDigests(file.localPath)
                                                : Result<FileDigests>();
        if (!digests || digests->md5 != file.entry.md5 || digests->sha256 != file.entry.sha256)
            release.stale.append(file.entry);
    }
    return release;
}
