#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// Detached signatures in minisign's format, checked with libsodium's Ed25519.

// A publisher's public key: minisign's key id and the Ed25519 key itself.
struct PublicKey {
    QByteArray keyId; // 8 bytes
    QByteArray key;   // 32 bytes
};

// A key id as minisign shows it: the 8 bytes read as a little-endian number, in upper-case hex
// without leading zeros.
QString keyIdText(const QByteArray &keyId);

// Reads the base64 text of a minisign public key (the second line of a minisign.pub file);
// empty when it is not one.
std::optional<PublicKey> parsePublicKey(const QByteArray &base64);

// The four lines of a minisign signature file, decoded.
struct SignatureFile {
    bool prehashed = true;      // "ED": signs the BLAKE2b-512 digest; "Ed": the bytes themselves
    QByteArray keyId;           // 8 bytes
    QByteArray signature;       // 64 bytes
    QByteArray trustedComment;  // the text after "trusted comment: "
    QByteArray globalSignature; // 64 bytes, over signature followed by trustedComment
};

// Reads a signature file; empty when it breaks the format in any way.
std::optional<SignatureFile> parseSignatureFile(const QByteArray &text);

// The words of a trusted comment, separated by tabs or spaces ("timestamp:N\tfile:update.xml").
QList<QByteArray> trustedCommentTokens(const QByteArray &trustedComment);

// The signing time that minisign writes into its default trusted comment: the first word
// "timestamp:N", N all digits; empty when there is none or it is not a number.
std::optional<qint64> trustedTimestamp(const QByteArray &trustedComment);

// The end of a signature's validity a publisher may write into its trusted comment: the word
// "expires:N" (Unix seconds, N all digits). Malformed when the word is there but N is not a
// number, or when the word is there twice: an expiry that cannot be read must not read as none.
struct TrustedExpiry {
    enum State { Absent, Set, Malformed };
    State state = Absent;
    qint64 seconds = 0; // for Set
};
TrustedExpiry trustedExpiry(const QByteArray &trustedComment);

// Whether a signature file vouches for a message. Converts to true only for Valid.
struct SignatureCheck {
    enum Status {
        Valid,
        Malformed,          // not a minisign signature file
        UnknownKey,         // signed by a key that is not trusted
        BadSignature,       // the message is not what was signed
        BadGlobalSignature, // the trusted comment is not what was signed
    };
    Status status = Malformed;
    std::optional<qint64> timestamp; // of a valid signature, when its trusted comment has one
    QByteArray trustedComment;       // of a valid signature
    QByteArray keyId;                // the key the signature names, once the file could be read
    QList<QByteArray> trustedKeyIds; // for UnknownKey: the keys that would have been trusted

    explicit operator bool() const { return status == Valid; }
    // Names the keys where they matter: the one that signed and the ones this build trusts.
    QString problem() const;
};

// Verifies the signature file over the exact message bytes with the trusted key whose id it names,
// and its global signature over the trusted comment.
SignatureCheck verifySignature(const QByteArray &message, const QByteArray &signatureText,
                               const QList<PublicKey> &trustedKeys);
