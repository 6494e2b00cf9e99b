#pragma once

#include "update/base/Result.h"

#include <QByteArray>
#include <QString>

#include <optional>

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

// The payload of a file writeCheckedFile made; empty when it is missing, unreadable or damaged.
std::optional<QByteArray> readCheckedFile(const QString &path);
