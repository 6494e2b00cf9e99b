#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The encodings the tool made before, kept per user (by default under $XDG_CACHE_HOME), so that a
// run over the same files does not encode them again. Each is found by a key the caller makes from
// everything its bytes depend on (the file's digest, its base's, the encoder and its settings):
// what it came to (its size) and, where it was worth keeping, its bytes, which are hashed again
// against the digest recorded with them before they are given out. Safe to use from several
// threads; a record is written whole or not at all.
class EncodingCache {
public:
    // folder: where the records are kept; empty for none (nothing is found, nothing kept).
    explicit EncodingCache(const QString &folder);

    // The per-user folder: $XDG_CACHE_HOME/updater-manifest/encodings.
    static QString defaultFolder();

    struct Found {
        qint64 size = -1; // what the encoding came to
        QByteArray bytes; // the encoding itself; empty when it was not kept
        QString sha256;   // of bytes, upper case; empty with them
    };
    // What the key recorded; none when nothing was, or its bytes no longer match their digest.
    std::optional<Found> find(const QString &key) const;
    // Records what the key's encoding came to, with its bytes when they are to be kept (empty
    // otherwise). A record that cannot be written is skipped: the next run encodes again.
    void keep(const QString &key, qint64 size, const QByteArray &bytes,
              const QString &sha256) const;

private:
    QString m_folder;
};
