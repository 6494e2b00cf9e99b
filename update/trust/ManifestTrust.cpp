#include "update/trust/ManifestTrust.h"

#include "update/trust/RollbackFloor.h"

QString signatureUrl(const QString &manifestUrl)
{
    static const QString suffix = QStringLiteral(".minisig");
    const int query = manifestUrl.indexOf(QLatin1Char('?'));
    const int fragment = manifestUrl.indexOf(QLatin1Char('#'));
    int at = query < 0 ? fragment : (fragment < 0 ? query : qMin(query, fragment));
    if (at < 0)
        return manifestUrl + suffix;
    return manifestUrl.left(at) + suffix + manifestUrl.mid(at);
}

const char *ManifestTrust::reason() const
{
    switch (status) {
    case Trusted:
        return "trusted";
    case BadSignature:
        return signature.reason();
    case OlderThanSeen:
        return "the manifest was signed before the newest one already accepted (a rollback)";
    case TimestampMissing:
        return "the signature has no timestamp, though a timestamped one was accepted before";
    case OtherApplication:
        return "the signature's trusted comment does not name this application (app:ID), so it "
               "may be another product's manifest";
    }
    return "unknown";
}

ManifestTrust checkManifestTrust(const QString &manifestUrl, const QByteArray &manifest,
                                 const QByteArray &signature, const QList<PublicKey> &trustedKeys,
                                 const RollbackFloor &floor, const QByteArray &appId)
{
    ManifestTrust trust;
    trust.signature = verifySignature(manifest, signature, trustedKeys);
    if (!trust.signature)
        return trust;
    if (!appId.isEmpty() &&
        !trustedCommentTokens(trust.signature.trustedComment).contains("app:" + appId)) {
        trust.status = ManifestTrust::OtherApplication;
        return trust;
    }
    const std::optional<qint64> newest = floor.newest(manifestUrl);
    if (newest && !trust.signature.timestamp)
        trust.status = ManifestTrust::TimestampMissing;
    else if (newest && *trust.signature.timestamp < *newest)
        trust.status = ManifestTrust::OlderThanSeen;
    else
        trust.status = ManifestTrust::Trusted;
    return trust;
}
