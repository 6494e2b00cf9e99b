#pragma once

#include <QByteArray>
#include <QString>

// The small files the updater keeps per user (caches, signing times).

// A CRC-32 for telling a whole file from a damaged one: fast (a millisecond for a large manifest),
// and no signature, since anyone who can write the folder can also write it.
QByteArray cacheChecksum(const char *data, qsizetype size);
constexpr int cacheChecksumSize = 4;

// Replaces the file at path with bytes in one step (written, flushed, renamed into place),
// creating its folder; false when it could not be written, the old file then unchanged.
bool replaceStateFile(const QString &path, const QByteArray &bytes);
