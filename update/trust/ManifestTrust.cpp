/*
 * Decides whether a manifest may be accepted and words the reason when it may not.
 * checkManifestTrust goes in a fixed order: the signature against the keys, the application's
 * word, the expiry, then the rollback floor kept for the manifest's URL; the first check that
 * fails settles the status. The application, expiry and signing time count only once the signature
 * has verified. The result carries the floor, or the expiry and the clock reading, that problem()
 * puts into its text, so a new status must be set together with the values its message uses.
 */
#include "update/trust/ManifestTrust.h"

#include "update/base/UnixTime.h"
#include "update/trust/RollbackFloor.h"

#include <QDateTime>

#include <cstdlib>

QString signatureUrl(const QString &manifestUrl)
{
    static const QString suffix = QStringLiteral(".minisig");
    const int query = manifestUrl.indexOf(QLatin1Char('?'));
    const int fragment = manifestUrl.indexOf(QLatin1Char('#'));
    // The suffix belongs to the path, so it goes before whichever mark comes first: "m.txt?v=1"
    // becomes "m.txt.minisig?v=1". In "m.txt#a?b" the marks stand at 7 and 5, and the cut is at 5.
    int at = query < 0 ? fragment : (fragment < 0 ? query : qMin(query, fragment));
    if (at < 0)
        return manifestUrl + suffix;
    return manifestUrl.left(at) + suffix + manifestUrl.mid(at);
}

namespace {

// A time of the trusted comment in ISO form, with its word: "2026-12-20T09:00:00Z (word:N)".
QString timeWithWord(qint64 seconds, const QString &word)
{
    return isoTime(seconds) + QStringLiteral(" (%1:%2)").arg(word).arg(seconds);
}

QString signingTime(qint64 seconds)
{
    return timeWithWord(seconds, QStringLiteral("timestamp"));
}

} // namespace

QString ManifestTrust::problem() const
{
    switch (status) {
    case Trusted:
        return QStringLiteral("trusted");
    case BadSignature:
        return signature.problem();
    case OlderThanSeen: {
        // All three texts go into one arg() call, which fills them in a single pass; chained calls
        // could replace a "%1" that happens to stand in a path.
        QString refusal =
            QStringLiteral("the manifest was signed at %1, before the newest one already "
                           "accepted, signed at %2 (a rollback); that floor is kept in %3")
                .arg(signingTime(signature.timestamp.value_or(0)), signingTime(floor), floorPlaces);
        // No release can have been signed after now: such a floor was written by hand, or by a
        // clock that was wrong, and the file named is where to look.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        if (floor > now)
            refusal += QStringLiteral("; that floor lies ahead of this machine's clock (%1), so "
                                      "no release reached it: it was planted or set by a wrong "
                                      "clock")
                           .arg(isoTime(now));
        return refusal;
    }
    case TimestampMissing:
        return QStringLiteral("the signature has no timestamp, though one signed at %1 was "
                              "accepted before; that floor is kept in %2")
            .arg(signingTime(floor), floorPlaces);
    case OtherApplication:
        return QStringLiteral("the signature's trusted comment does not name this application "
                              "(app:ID), so it may be another product's manifest");
    case Expired:
        return QStringLiteral("the signature (key %1) expired at %2, and this machine's clock "
                              "reads %3: the publisher must sign the release again (or the clock "
                              "is wrong)")
            .arg(keyIdText(signature.keyId), timeWithWord(expires, QStringLiteral("expires")),
                 isoTime(now));
    case ExpiryMissing:
        return QStringLiteral("the signature (key %1) names no expiry (expires:N) in its trusted "
                              "comment, and this updater requires one")
            .arg(keyIdText(signature.keyId));
    case ExpiryMalformed:
        return QStringLiteral("the signature's (key %1) expiry cannot be read: its trusted comment "
                              "must hold one word expires:N, N in Unix seconds")
            .arg(keyIdText(signature.keyId));
    }
    return QStringLiteral("unknown");
}

// Looks at the expiry alone and expects a signature that has already been verified. requireExpiry
// matters only for an absent expiry; a malformed one is refused either way.
ManifestTrust checkExpiry(const SignatureCheck &signature, bool requireExpiry)
{
    ManifestTrust trust;
    trust.signature = signature;
    trust.status = ManifestTrust::Trusted;
    const TrustedExpiry expiry = trustedExpiry(signature.trustedComment);
    // Kept in the result so that the message shows the same clock reading the decision was made
    // with.
    trust.now = QDateTime::currentSecsSinceEpoch();
    if (expiry.state == TrustedExpiry::Malformed) {
        trust.status = ManifestTrust::ExpiryMalformed;
    } else if (expiry.state == TrustedExpiry::Absent && requireExpiry) {
        // The bound is exclusive: a signature with expires:1000 is already expired when the clock
        // reads 1000.
        trust.status = ManifestTrust::ExpiryMissing;
    } else if (expiry.state == TrustedExpiry::Set && expiry.seconds <= trust.now) {
        trust.status = ManifestTrust::Expired;
        trust.expires = expiry.seconds;
    }
    return trust;
}

QString signatureTimes(const SignatureCheck &signature)
{
    const TrustedExpiry expiry = trustedExpiry(signature.trustedComment);
    // Each choice needs its parentheses, because + binds tighter than ?: and would otherwise join
    // the texts to the conditions.
    return (signature.timestamp ? QStringLiteral("signed at ") + signingTime(*signature.timestamp)
                                : QStringLiteral("no signing time (timestamp:N)")) +
           (expiry.state == TrustedExpiry::Set
                ? QStringLiteral(", expires at ") +
                      timeWithWord(expiry.seconds, QStringLiteral("expires"))
                : QStringLiteral(", no expiry (expires:N)"));
}

ManifestTrust checkManifestTrust(const QString &manifestUrl, const QByteArray &manifest,
                                 const QByteArray &signature, const QList<PublicKey> &trustedKeys,
                                 const RollbackFloor &floor, const QByteArray &appId,
                                 bool requireExpiry)
{
    ManifestTrust trust;
    trust.signature = verifySignature(manifest, signature, trustedKeys);
    // Nothing below may read the trusted comment of a signature that did not verify.
    if (!trust.signature)
        return trust;
    // An empty appId turns this check off.
    if (!appId.isEmpty() &&
        !trustedCommentTokens(trust.signature.trustedComment).contains("app:" + appId)) {
        trust.status = ManifestTrust::OtherApplication;
        return trust;
    }
    // Only a refusal is handed on; a passing result is dropped and the checks go on with trust. An
    // expired manifest is thus reported as expired even if it is also older than the floor.
    if (const ManifestTrust expiring = checkExpiry(trust.signature, requireExpiry); !expiring)
        return expiring;
    // The floor is only read here, never raised. With none recorded for this URL, neither a
    // missing nor an old timestamp is refused.
    const std::optional<qint64> newest = floor.newest(manifestUrl);
    if (newest) {
        trust.floor = *newest;
        trust.floorPlaces = floor.places();
    }
    // A writer of the installation could otherwise make every genuine manifest "a rollback" for
    // ever with one planted date; a lagging clock keeps every floor a release really set.
    constexpr qint64 day = 86400;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // With now at 1000000, a floor of 1100000 lies more than a day ahead (past 1086400), so a
    // manifest signed at 950000 is accepted despite it. A floor of 1080000 is within the day and
    // still refuses that manifest. The missing timestamp is tested before the last comparison,
    // which dereferences it. That comparison is strict, so the manifest that set the floor is
    // accepted again.
    if (newest && *newest > now + day && trust.signature.timestamp &&
        std::abs(*trust.signature.timestamp - now) <= day) {
        trust.floorAhead = true;
        trust.status = ManifestTrust::Trusted;
    } else if (newest && !trust.signature.timestamp)
        trust.status = ManifestTrust::TimestampMissing;
    else if (newest && *trust.signature.timestamp < *newest)
        trust.status = ManifestTrust::OlderThanSeen;
    else
        trust.status = ManifestTrust::Trusted;
    return trust;
}
