#pragma once

#include "platform/files/InstallFolder.h"
#include "platform/files/OpenFile.h"
#include "update/UpdateEntry.h"

#include <QList>
#include <QString>

#include <memory>

// What a pass's transfers are asked for and what they hand back, one file at a time.

// A smaller form of a file, fetched before the whole file and decoded into it as it arrives.
struct EncodedSource {
    QString url;
    qint64 size = 0;                                  // of the encoded bytes
    QByteArray sha256;                                // of the encoded bytes, 32 bytes
    EncodedForm::Kind kind = EncodedForm::Compressed; // what decodes it
    // A patch's: the installed file it applies to, and the MD5 that file must still have. Empty
    // for a compressed copy. The base is read through its folder, never through a link or from
    // anything but a regular file, and at most its size as the check saw it; a folder that could
    // not be walked to leaves baseFolder empty, and the patch is passed over.
    QString basePath; // for the lines a person reads
    std::shared_ptr<const os::InstallFolder> baseFolder;
    os::NativeString baseName;
    qint64 baseSize = -1; // as the check saw it; -1 when unknown
    QByteArray baseMd5;   // 16 bytes
};

// One file of a pass: where it comes from, the open file its bytes go to, and what the finished
// bytes must be.
struct FileRequest {
    QString label; // names the file in the diagnostic lines: its manifest path
    QString url;
    // Open for reading and writing (a decoder reads back what it wrote) and empty, owned by the
    // caller, who keeps it open until done() has been told of it. Every byte goes through this
    // descriptor, across resumes: its name is never reopened.
    os::OpenFile *file = nullptr;
    QString filePath; // where the file is, for the diagnostic lines
    qint64 size = -1; // the listed length; -1: not listed
    // Digests, raw, as everywhere inside the program (hex only in lines): 16 bytes of MD5 and 32
    // of SHA-256, empty when not listed (and then not computed).
    QByteArray md5;
    QByteArray sha256;
    // Bytes an earlier run left in file, from its start: a whole file to verify, or the first
    // bytes of the whole file as served under keptIfRange, which a range request guarded by it
    // continues (without it, or when the server's copy changed, the file starts from 0). They are
    // hashed from the file, as every byte that follows is; a file that keeps bytes takes no
    // encoded form.
    qint64 keptBytes = 0;
    QByteArray keptIfRange;
    // Tried in order before the whole file at url; each that fails (not found, a wrong digest, a
    // decode error, a base that changed) gives way to the next with one diagnostic line. Only the
    // whole file's failure fails the file. Needs size.
    QList<EncodedSource> encoded;
};

// What arrived of a file that was verified: the digests of exactly its bytes (raw; the SHA-256
// only where it was listed) and their count.
struct Arrival {
    QByteArray md5;
    QByteArray sha256;
    qint64 size = 0;
};

// How patient a pass is with a server. The defaults are the updater's; tests shorten them.
struct TransferLimits {
    int connectSeconds = 10;
    // An attempt that brings fewer than stallBytes in stallSeconds has stalled; one whose average
    // since it began is still below slowBytesPerSecond after slowAfterSeconds is abandoned as
    // stalled too, and counts as no progress: a trickle cannot keep the host ended for days.
    int stallSeconds = 30;
    int stallBytes = 1024;
    int slowAfterSeconds = 300;
    qint64 slowBytesPerSecond = 1024;
    int firstRetryMs = 1000;       // doubled after each attempt in a row without progress, plus as
                                   // much again at most at random
    int maxRetryAfterSeconds = 60; // the longest Retry-After that is waited for
    int attemptsWithoutProgress = 4;  // in a row, before the file fails
    int attemptsInAll = 50;           // before the file fails, progress or not
    qint64 progressBytes = 64 * 1024; // new bytes that make an attempt count as progress
};
