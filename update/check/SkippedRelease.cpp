/*
 * Keeps one skipped release per installation as a single text record in a store file of its own. A
 * query builds the record for the release at hand and compares it whole with the kept one, so a
 * change in either version or digest ends the skip.
 */
#include "update/check/SkippedRelease.h"

#include "update/base/Installation.h"
#include "update/base/StateFile.h"

namespace {

// "skip <sha256 in hex> <version>": the digest first, as the version may hold spaces.
QByteArray record(const QString &version, const QByteArray &manifestSha256)
{
    return "skip " + manifestSha256.toHex() + ' ' + version.toUtf8();
}

} // namespace

SkippedRelease::SkippedRelease(const Installation &installation, const QString &storeDir)
    : m_storePath(cacheFilePath(storeDir, QStringLiteral("skip"), installation.canonicalPath()))
{}

bool SkippedRelease::skips(const QString &version, const QByteArray &manifestSha256) const
{
    // A SHA-256 is 32 bytes; without one, or without a version, nothing counts as skipped.
    if (version.isEmpty() || manifestSha256.size() != 32)
        return false;
    const std::optional<QByteArray> kept = readCheckedFile(m_storePath);
    return kept && *kept == record(version, manifestSha256);
}

Result<> SkippedRelease::skip(const QString &version, const QByteArray &manifestSha256) const
{
    return writeCheckedFile(m_storePath, record(version, manifestSha256));
}
