#pragma once

#include "update/trust/Signature.h"

#include <QByteArray>
#include <QList>
#include <QString>

class RollbackFloor;

// The URL of a manifest's signature: ".minisig" inserted before the first "?" or "#" of the
// manifest URL as given, or appended when it has neither.
QString signatureUrl(const QString &manifestUrl);

// Whether a manifest body may be read at all. Converts to true only for Trusted.
struct ManifestTrust {
    enum Status {
        Trusted,
        BadSignature,     // see signature.problem()
        OlderThanSeen,    // signed before the newest manifest already accepted for this URL
        TimestampMissing, // no timestamp, though one was accepted for this URL before
        OtherApplication, // the trusted comment does not name the application this build is for
        Expired,          // signed with an expiry that has passed by this machine's clock
        ExpiryMissing,    // no expiry, where this build requires one
        ExpiryMalformed,  // an expiry that cannot be read, or two
    };
    Status status = BadSignature;
    SignatureCheck signature;
    qint64 floor = 0;    // for OlderThanSeen and TimestampMissing: the newest time accepted
    QString floorPlaces; // and where that floor is kept
    // Trusted over a floor more than a day ahead of this machine's clock, which no release can
    // have reached (planted, or set by a wrong clock), for a signing time within a day of the
    // clock: the caller sets the floor to that time.
    bool floorAhead = false;
    qint64 expires = 0; // for Expired: the expiry, and the clock that passed it
    qint64 now = 0;

    explicit operator bool() const { return status == Trusted; }
    // Names what a person needs to act: the keys, both signing times and where the floor is kept.
    QString problem() const;
};

// A valid signature's expiry against this machine's clock: Trusted, Expired, ExpiryMissing (only
// when requireExpiry) or ExpiryMalformed.
ManifestTrust checkExpiry(const SignatureCheck &signature, bool requireExpiry);

// A valid signature's times for a person: "signed at 2026-12-17T09:00:00Z (timestamp:N), expires
// at ... (expires:N)", or that it names none.
QString signatureTimes(const SignatureCheck &signature);

// Checks the exact manifest bytes against the signature file with the trusted keys, the trusted
// comment for the word "app:appId" when appId is not empty (so a key shared by several products
// binds each manifest to its own), its expiry ("expires:N", required when requireExpiry) against
// this machine's clock (so a mirror cannot serve an old release for ever), and the signing time
// against the installation's floor for manifestUrl (an equal one is accepted; one more than a day
// ahead of the clock is not counted against a signing time within a day of it). Records nothing.
ManifestTrust checkManifestTrust(const QString &manifestUrl, const QByteArray &manifest,
                                 const QByteArray &signature, const QList<PublicKey> &trustedKeys,
                                 const RollbackFloor &floor, const QByteArray &appId = QByteArray(),
                                 bool requireExpiry = false);
