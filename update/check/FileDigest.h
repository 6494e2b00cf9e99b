#pragma once

#include "update/base/Result.h"

#include "platform/OpenFile.h"

#include <QString>

// Returns the MD5 of the file's bytes as 32 upper-case hex digits, or empty text when the file
// cannot be opened. A read error ends the hash early; the digest then covers what was read.
QString fileMd5(const QString &filePath);

// What a publisher needs to list a file: its digests in upper-case hex and its length.
struct FileDigests {
    QString md5;
    QString sha256;
    qint64 size = 0;
};

// Reads the file once through one 64 KiB buffer and returns both digests of every byte. Fails
// when the file cannot be opened or a read error stops before its end, since a partial digest
// would be a wrong one.
Result<FileDigests> fileDigests(const QString &filePath);
// The same of a file already open for reading (from its first byte); name is for the problem.
Result<FileDigests> fileDigests(const os::OpenFile &file, const QString &name);
