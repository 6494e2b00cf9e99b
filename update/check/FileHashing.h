#pragma once

#include "platform/files/FileStamp.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// The MD5s of many files at once, read on up to min(cores, 8) threads: a check that the cache
// cannot vouch for is otherwise bound by one core's hashing. The files are taken largest first,
// so that one large file does not start last and run alone.
struct FileToHash {
    QString path;
    os::FileStamp stamp; // the file is read only while it is the one this describes
};

struct HashedFile {
    QByteArray md5;          // 16 bytes; empty when the file could not be read as its stamp
    qint64 digestTimeNs = 0; // taken right before the file was opened
};

// One result per file, in the files' order.
QVector<HashedFile> md5OfFiles(const QVector<FileToHash> &files);
