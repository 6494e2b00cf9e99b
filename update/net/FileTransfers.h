#pragma once

#include "update/base/Result.h"
#include "update/net/FileRequest.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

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
    // for good: verified and on the disk, or failed after its attempts (the problem names the
    // URL, the cause and the attempt). The file may be closed from then on. False ends the pass.
    using Done = std::function<bool(int index, const Result<Arrival> &)>;

    // What the pass has fetched so far, for a person watching it.
    struct Progress {
        qint64 received = 0; // bytes of the forms fetched, each counted once however often asked
        // What falling back from a form to the next added to the bytes to fetch (negative when
        // the next is smaller than what was left of the one given up).
        qint64 expectedChange = 0;
        int busiest = -1; // the file in flight with the most bytes left, as next() numbered it
        // The files in flight that hold the first bytes of the whole file as served, each with
        // the validator a later run may resume it with. In the last report of a run that did not
        // finish, those bytes are in the files.
        struct Resumable {
            int index;
            QByteArray ifRange;
        };
        std::vector<Resumable> resumable;
    };
    // Told of the progress at most ten times a second, and once when the run ends.
    using Watch = std::function<void(const Progress &)>;

    // When stop becomes true, every transfer is abandoned within about 50 ms.
    explicit FileTransfers(const std::atomic<bool> *stop, TransferLimits limits = {});
    ~FileTransfers();
    FileTransfers(const FileTransfers &) = delete;
    FileTransfers &operator=(const FileTransfers &) = delete;

    // Runs until every file next() handed out is done, next() or done() ends the pass, or stop.
    // True when every file was verified and accepted. Whatever is unfinished is abandoned.
    bool run(const Next &next, const Done &done, const Watch &watch = {});

private:
    struct Pass;
    std::unique_ptr<Pass> m_pass;
};
