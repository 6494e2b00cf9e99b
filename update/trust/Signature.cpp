/*
 * Decodes minisign public keys and signature files, and decides whether a signature vouches for a
 * message. verifySignature drives the work: it parses the file, picks the trusted key with the
 * file's key id, checks the signature over the message or its digest, then checks the global
 * signature over the trusted comment. The comment's text and signing time reach the result only
 * after both checks pass. The timestamp and expiry readers share one word splitter, so they agree
 * on what a word is.
 */
#include "update/trust/Signature.h"

#include "update/base/DecimalNumber.h"

#include <QStringList>

#include <sodium.h>

#include <algorithm>

namespace {

// With the two algorithm letters in front, a decoded public key is 2 + 8 + 32 = 42 bytes and a
// decoded signature line is 2 + 8 + 64 = 74.
constexpr int keyIdSize = 8;
constexpr qsizetype publicKeySize = crypto_sign_PUBLICKEYBYTES;
constexpr qsizetype signatureSize = crypto_sign_BYTES;

// Strict base64: a stray character or a wrong length is a broken file, never "whatever decodes".
std::optional<QByteArray> strictBase64(const QByteArray &text, qsizetype expectedSize)
{
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // The exact size matters beyond format: verifyDetached hands libsodium bare pointers, from
    // which it reads a fixed number of bytes.
    if (!decoded || decoded.decoded.size() != expectedSize)
        return std::nullopt;
    return decoded.decoded;
}

// Needs a signature of 64 bytes and a key of 32, since neither length is passed on; the two
// parsers produce exactly these.
bool verifyDetached(const QByteArray &signature, const QByteArray &message, const QByteArray &key)
{
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char *>(signature.constData()),
               reinterpret_cast<const unsigned char *>(message.constData()),
               static_cast<unsigned long long>(message.size()),
               reinterpret_cast<const unsigned char *>(key.constData())) == 0;
}

QByteArray blake2b512(const QByteArray &message)
{
    // The digest length is an input to BLAKE2b, so a shorter buffer would give a different digest,
    // not a prefix of this one.
    QByteArray digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char *>(digest.data()), size_t(digest.size()),
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       static_cast<unsigned long long>(message.size()), nullptr, 0);
    return digest;
}

} // namespace

std::optional<PublicKey> parsePublicKey(const QByteArray &base64)
{
    const auto bytes = strictBase64(base64.trimmed(), 2 + keyIdSize + publicKeySize);
    if (!bytes || !bytes->startsWith("Ed"))
        return std::nullopt;
    // Bytes 0-1 are the letters, 2-9 the key id, and 10-41 the key.
    return PublicKey{bytes->mid(2, keyIdSize), bytes->mid(2 + keyIdSize)};
}

std::optional<SignatureFile> parseSignatureFile(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    // A final newline leaves an empty last element after the split. Only trailing empties are
    // dropped, so a blank line between the four still fails the count.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() != 4)
        return std::nullopt;
    for (QByteArray &line : lines) {
        // A carriage return left in place would break the strict base64 and add a byte to the
        // trusted comment that was never signed.
        if (line.endsWith('\r'))
            line.chop(1);
    }
    static const QByteArray untrustedPrefix = "untrusted comment: ";
    static const QByteArray trustedPrefix = "trusted comment: ";
    if (!lines[0].startsWith(untrustedPrefix) || !lines[2].startsWith(trustedPrefix))
        return std::nullopt;

    const auto signature = strictBase64(lines[1], 2 + keyIdSize + signatureSize);
    const auto global = strictBase64(lines[3], signatureSize);
    if (!signature || !global)
        return std::nullopt;
    const QByteArray algorithm = signature->left(2);
    // Case decides here: "ED" selects the digest and "Ed" the raw bytes.
    if (algorithm != "ED" && algorithm != "Ed")
        return std::nullopt;

    SignatureFile file;
    file.prehashed = algorithm == "ED";
    file.keyId = signature->mid(2, keyIdSize);
    file.signature = signature->mid(2 + keyIdSize);
    file.trustedComment = lines[2].mid(trustedPrefix.size());
    file.globalSignature = *global;
    return file;
}

QList<QByteArray> trustedCommentTokens(const QByteArray &trustedComment)
{
    QList<QByteArray> tokens;
    QByteArray token;
    // The added space ends the last word, which would otherwise never be appended. Runs of
    // separators yield no empty words.
    for (const char c : trustedComment + ' ') {
        if (c != '\t' && c != ' ') {
            token += c;
        } else if (!token.isEmpty()) {
            tokens.append(token);
            token.clear();
        }
    }
    return tokens;
}

namespace {

// The number after a word's label ("timestamp:N"); empty when it is anything else.
std::optional<qint64> labelledNumber(const QByteArray &token, const QByteArray &label)
{
    return decimalNumber(token.mid(label.size()));
}

} // namespace

std::optional<qint64> trustedTimestamp(const QByteArray &trustedComment)
{
    static const QByteArray label = "timestamp:";
    for (const QByteArray &token : trustedCommentTokens(trustedComment)) {
        // The first word with the label decides, even when its number cannot be read; later ones
        // are not tried.
        if (token.startsWith(label))
            return labelledNumber(token, label);
    }
    return std::nullopt;
}

TrustedExpiry trustedExpiry(const QByteArray &trustedComment)
{
    static const QByteArray label = "expires:";
    TrustedExpiry expiry;
    for (const QByteArray &token : trustedCommentTokens(trustedComment)) {
        if (!token.startsWith(label))
            continue;
        // Any earlier "expires:" word counts, readable or not, so "expires:5 expires:5" is
        // Malformed although both agree.
        if (expiry.state != TrustedExpiry::Absent)
            return {TrustedExpiry::Malformed, 0};
        const std::optional<qint64> value = labelledNumber(token, label);
        expiry = value ? TrustedExpiry{TrustedExpiry::Set, *value}
                       : TrustedExpiry{TrustedExpiry::Malformed, 0};
    }
    return expiry;
}

QString keyIdText(const QByteArray &keyId)
{
    // The id is stored lowest byte first: EF 01 followed by six zero bytes becomes
    // 00000000000001EF, shown as "1EF". An id of zeros keeps one "0".
    QByteArray reversed(keyId);
    std::reverse(reversed.begin(), reversed.end());
    // minisign prints the number without leading zeros.
    QString text = QString::fromLatin1(reversed.toHex().toUpper());
    while (text.size() > 1 && text.startsWith(QLatin1Char('0')))
        text.remove(0, 1);
    return text;
}

QString SignatureCheck::problem() const
{
    switch (status) {
    case Valid:
        return QStringLiteral("valid");
    case Malformed:
        return QStringLiteral("the signature file is not in minisign's format");
    case UnknownKey: {
        QStringList trusted;
        for (const QByteArray &id : trustedKeyIds)
            trusted.append(keyIdText(id));
        return QStringLiteral("the signature was made by key %1, which this updater does not "
                              "trust (it trusts %2)")
            .arg(keyIdText(keyId),
                 trusted.isEmpty() ? QStringLiteral("none") : trusted.join(QStringLiteral(", ")));
    }
    case BadSignature:
        return QStringLiteral("the signature (key %1) does not match the manifest")
            .arg(keyIdText(keyId));
    case BadGlobalSignature:
        return QStringLiteral("the signature's trusted comment (key %1) was altered")
            .arg(keyIdText(keyId));
    }
    return QStringLiteral("unknown");
}

SignatureCheck verifySignature(const QByteArray &message, const QByteArray &signatureText,
                               const QList<PublicKey> &trustedKeys)
{
    // A new check starts as Malformed, so the early return below refuses the message.
    SignatureCheck check;
    const std::optional<SignatureFile> file = parseSignatureFile(signatureText);
    // sodium_init may be called any number of times, from any thread.
    if (!file || sodium_init() < 0)
        return check;
    check.keyId = file->keyId;
    const PublicKey *key = nullptr;
    for (const PublicKey &candidate : trustedKeys) {
        // The id only selects a key and proves nothing by itself. If two trusted keys share an id,
        // the later one is used.
        if (candidate.keyId == file->keyId)
            key = &candidate;
    }
    if (!key) {
        check.status = SignatureCheck::UnknownKey;
        for (const PublicKey &trusted : trustedKeys)
            check.trustedKeyIds.append(trusted.keyId);
        return check;
    }
    const QByteArray signedBytes = file->prehashed ? blake2b512(message) : message;
    if (!verifyDetached(file->signature, signedBytes, key->key)) {
        check.status = SignatureCheck::BadSignature;
        return check;
    }
    // The signed bytes are the 64 signature bytes followed by the comment, which ties the comment
    // to this signature: one taken from another signature file fails here.
    if (!verifyDetached(file->globalSignature, file->signature + file->trustedComment, key->key)) {
        check.status = SignatureCheck::BadGlobalSignature;
        return check;
    }
    check.status = SignatureCheck::Valid;
    // Set only on this path, so a caller never sees a time or comment from a signature that
    // failed.
    check.timestamp = trustedTimestamp(file->trustedComment);
    check.trustedComment = file->trustedComment;
    return check;
}
