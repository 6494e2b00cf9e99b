#pragma once

#include "platform/OpenFile.h"
#include "update/net/Http.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// A smaller form of a file, fetched before the whole file and decoded into it as it arrives.
struct EncodedSource {
    QString url;
    qint64 size = 0; // of the encoded bytes
    QString sha256;  // of the encoded bytes, upper case
    // A patch's: the installed file it applies to, and the MD5 that file must still have. Empty
    // for a compressed copy.
    QString basePath;
    QString baseMd5;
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
    QString md5;      // expected, upper-case hex
    QString sha256;   // expected, upper-case hex; empty: not listed, and not computed
    // Tried in order before the whole file at url; each that fails (not found, a wrong digest, a
    // decode error, a base that changed) gives way to the next with one diagnostic line. Only the
    // whole file's failure fails the file. Needs size.
    QList<EncodedSource> encoded;
};

// How patient a pass is with a server. The defaults are the updater's; tests shorten them.
struct TransferLimits {
    int connectSeconds = 10;
    int stallSeconds = 30;         // a transfer that receives nothing for this long is abandoned
    int firstRetryMs = 1000;       // doubled after each attempt in a row without progress, plus as
                                   // much again at most at random
    int maxRetryAfterSeconds = 60; // the longest Retry-After that is waited for
    int attemptsWithoutProgress = 4;  // in a row, before the file fails
    int attemptsInAll = 50;           // before the file fails, progress or not
    qint64 progressBytes = 64 * 1024; // new bytes that make an attempt count as progress
};

// The file transfers of one pass, on the calling thread, over one libcurl multi handle: the
// connections, DNS answers and TLS sessions are shared by every file; HTTP/2 multiplexes many
// files on one connection where the server offers it, HTTP/1.1 keeps a few connections alive.
//
// Each file is verified against its listed digests and length before it is done, and flushed to
// the disk. A transfer that ends early (a drop, a stall, a server error after some bytes) resumes
// from the bytes it has, with a range request guarded by If-Range; a failure that may pass is
// retried after a growing pause or the server's Retry-After. Each retry is one diagnostic line.
class FileTransfers {
public:
    // What the caller has when there is room for another transfer.
    enum class Offer {
        File,     // the request is filled in
        NoneLeft, // every file has been handed out
        EndPass,  // the pass cannot go on: everything in flight is abandoned
    };
    // Asked for the next file whenever there is room for another transfer, in the caller's order.
    using Next = std::function<Offer(FileRequest &)>;
    // Told once of each file, by the 0-based number next() handed it out as, when it is finished
    // for good: verified and on the disk (ok), or failed after its attempts (failure names the
    // URL, the cause and the attempt). False ends the pass.
    using Done = std::function<bool(int index, const DownloadResult &)>;

    // What the pass has fetched so far, for a person watching it.
    struct Progress {
        qint64 received = 0; // bytes of the forms fetched, each counted once however often asked
        // What falling back from a form to the next added to the bytes to fetch (negative when
        // the next is smaller than what was left of the one given up).
        qint64 expectedChange = 0;
        int busiest = -1; // the file in flight with the most bytes left, as next() numbered it
    };
    // Told of the progress at most ten times a second, and once when the run ends.
    using Watch = std::function<void(const Progress &)>;

    // When stop becomes true, every transfer is abandoned within about 50 ms.
    explicit FileTransfers(const std::atomic<bool> *stop, TransferLimits limits = {});
    ~FileTransfers();
    FileTransfers(const FileTransfers &) = delete;
    FileTransfers &operator=(const FileTransfers &) = delete;

    // Runs until every file next() handed out is done, next() or done() ends the pass, or stop.
    // True when every file was verified and accepted. Whatever is unfinished is abandoned and its
    // file closed.
    bool run(const Next &next, const Done &done, const Watch &watch = {});

private:
    struct Pass;
    std::unique_ptr<Pass> m_pass;
};
