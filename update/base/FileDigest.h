#pragma once

#include "update/base/Result.h"

#include "platform/files/FileStamp.h"
#include "platform/files/OpenFile.h"

#include <QByteArray>
#include <QString>

// The MD5 (16 bytes) of the regular file at filePath while it is the file stamp describes; empty
// when it cannot be opened as that file (a link, FIFO or device there, or a file swapped in since
// the stamp) or cannot be read to its end. Never waits on a FIFO.
QByteArray stampedFileMd5(const QString &filePath, const os::FileStamp &stamp);

// What a publisher needs to list a file: its digests in upper-case hex and its length.
struct FileDigests {
    QString md5;
    QString sha256;
    qint64 size = 0;
};

// Reads the regular file at filePath (following links) once and returns both digests of every
// byte. Fails when it is no regular file, cannot be opened, or a read error stops before its end,
// since a partial digest would be a wrong one.
Result<FileDigests> fileDigests(const QString &filePath);
// The same of the file at filePath while it is the file stamp describes, as stampedFileMd5 opens
// it.
Result<FileDigests> stampedFileDigests(const QString &filePath, const os::FileStamp &stamp);
// The same of a file already open for reading (from its first byte); name is for the problem.
Result<FileDigests> fileDigests(const os::OpenFile &file, const QString &name);
