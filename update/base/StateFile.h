#pragma once

#include "update/base/Result.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace os {
class InstallFolder;
}

// The small files the updater keeps per user (caches, signing times).

// The path of the cache file named by prefix and a hash of key, in dir (empty: the user's cache
// folder), so each installation or URL has one file of its own.
QString cacheFilePath(const QString &dir, const QString &prefix, const QString &key);

// Replaces the file at path with bytes in one step (written, flushed, renamed into place),
// creating its folder; on failure the old file is unchanged and the problem says why.
Result<> replaceStateFile(const QString &path, const QByteArray &bytes);

// Writes payload with a CRC-32 after it, through replaceStateFile. The checksum tells a whole file
// from a damaged one; it is no signature, since whoever can write the folder can write it too.
Result<> writeCheckedFile(const QString &path, QByteArray payload);

// The payload of a file writeCheckedFile made; empty when it is missing, unreadable, larger than
// any the updater writes, or damaged.
std::optional<QByteArray> readCheckedFile(const QString &path);

// The whole regular file name in folder, at most maxBytes: never through a link at name, never
// waiting on a FIFO or reading a device. Empty when it is missing, not a regular file, larger, or
// cannot be read.
std::optional<QByteArray> readBoundedFile(const os::InstallFolder &folder, const QString &name,
                                          qint64 maxBytes);
// The same for the file at path (a link on the way to its folder is followed).
std::optional<QByteArray> readBoundedFile(const QString &path, qint64 maxBytes);
