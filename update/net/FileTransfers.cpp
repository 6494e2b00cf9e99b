#include "update/net/FileTransfers.h"

#include "platform/system/Cores.h"
#include "update/net/FileTransfer_p.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <list>

namespace {

using Clock = FileTransfer::Clock;
using Step = FileTransfer::Step;

// At most this many files in flight at once, waiting for a retry included: as many streams as one
// HTTP/2 connection carries, each with its own open file and receive buffer.
constexpr int maxFilesInFlight = 64;
constexpr long maxStreamsPerConnection = 64;
// Over HTTP/1 each file needs a connection of its own while it transfers: 2,000 small files
// cannot take less than 2000/N round trips over N connections. 16 is what curl --parallel uses.
constexpr long maxConnectionsPerHost = 16;
// Flushes of verified files at once: the disk merges those that wait together into fewer
// journal commits, and the loop goes on serving the connections meanwhile.
constexpr int flushThreads = 8;
// The files' writes and digests beside the loop: a thread a core, at most eight, each on one
// file's lane at a time.
int digestThreads()
{
    return int(std::min(os::usableCores(), 8u));
}
// What the files in flight may have handed to those threads and the threads not yet taken, all
// files together: the loop waits beyond it. 16 MiB lets the files wait for their turns on the
// pool without holding the loop up (4 MiB took the gigabyte in 20 files from 0.76 s to 1.4 s).
constexpr std::size_t feedBudgetBytes = 16 * 1024 * 1024;
// How often the loop looks at the stop flag while nothing arrives.
constexpr int pollMs = 50;
// How often a watcher hears of the progress: often enough to look alive, rarely enough to cost
// nothing.
constexpr auto watchInterval = std::chrono::milliseconds(100);

struct MultiDeleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};

} // namespace

struct FileTransfers::Pass {
    const std::atomic<bool> *stop;
    FileTransfer::Shared shared;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    FeedBudget fed{feedBudgetBytes}; // before the pool whose chunks give it back
    // Declared after the multi handle, so it is joined before the handle it wakes goes.
    std::unique_ptr<TaskPool> flushes;
    std::unique_ptr<TaskPool> digests;
    // Transferring or waiting for their retry; a finished one leaves the list.
    std::list<std::unique_ptr<FileTransfer>> inFlight;
    bool failed = false;
    Clock::time_point lastWatched;

    bool stopped() const { return stop && stop->load(); }
    // Carries out what the transfer asked for; false when it is finished for good.
    bool follow(FileTransfer &t, Step step, const Done &done);
    void tell(const Watch &watch, bool now);
};

FileTransfers::FileTransfers(const std::atomic<bool> *stop, TransferLimits limits)
    : m_pass(std::make_unique<Pass>())
{
    m_pass->stop = stop;
    m_pass->shared.limits = limits;
    m_pass->multi.reset(curl_multi_init());
    if (CURLM *multi = m_pass->multi.get()) {
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost);
        // libcurl keeps four idle connections for each handle it holds, and a file being flushed
        // is no longer held: with many files flushing at once it would close the connections the
        // next files are about to take and open new ones.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(maxFilesInFlight));
        curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, maxStreamsPerConnection);
        // A flush that ends wakes the loop from its wait for the sockets.
        m_pass->flushes =
            std::make_unique<TaskPool>(flushThreads, [multi] { curl_multi_wakeup(multi); });
        m_pass->shared.flushes = m_pass->flushes.get();
        m_pass->digests = std::make_unique<TaskPool>(digestThreads());
        m_pass->shared.digests = m_pass->digests.get();
        m_pass->shared.fed = &m_pass->fed;
    }
}

FileTransfers::~FileTransfers()
{
    for (const auto &t : m_pass->inFlight)
        curl_multi_remove_handle(m_pass->multi.get(), t->handle());
}

bool FileTransfers::Pass::follow(FileTransfer &t, Step step, const Done &done)
{
    switch (step) {
    case Step::Attempt:
        if (curl_multi_add_handle(multi.get(), t.handle()) == CURLM_OK)
            return true;
        done(t.index(), Result<Arrival>::failure(QStringLiteral("cannot start a transfer")));
        failed = true;
        return false;
    case Step::Wait:
    case Step::Flushing:
        return true;
    case Step::Done:
        if (!done(t.index(), t.result()))
            failed = true;
        return false;
    case Step::Failed:
        done(t.index(), t.result());
        failed = true;
        return false;
    }
    return false;
}

void FileTransfers::Pass::tell(const Watch &watch, bool now)
{
    const Clock::time_point at = Clock::now();
    if (!watch || (!now && at - lastWatched < watchInterval))
        return;
    lastWatched = at;
    Progress progress;
    progress.received = shared.received;
    progress.expectedChange = shared.expectedChange;
    qint64 mostLeft = -1;
    for (const auto &t : inFlight) {
        if (t->bytesLeft() > mostLeft) {
            mostLeft = t->bytesLeft();
            progress.busiest = t->index();
        }
        if (const QByteArray ifRange = t->resumableAs(); !ifRange.isEmpty())
            progress.resumable.push_back({t->index(), ifRange});
    }
    watch(progress);
}

bool FileTransfers::run(const Next &next, const Done &done, const Watch &watch)
{
    Pass &p = *m_pass;
    if (!p.multi)
        return false;
    bool more = true;
    int handedOut = 0;
    const auto drop = [&p](FileTransfer *t) {
        p.inFlight.remove_if(
            [t](const std::unique_ptr<FileTransfer> &in) { return in.get() == t; });
    };
    while (!p.stopped() && !p.failed) {
        while (more && !p.failed && int(p.inFlight.size()) < maxFilesInFlight) {
            FileRequest request;
            const Offer offer = next(request);
            if (offer == Offer::EndPass)
                p.failed = true;
            if (offer != Offer::File) {
                more = false;
                break;
            }
            auto transfer = std::make_unique<FileTransfer>(handedOut++, request, p.shared);
            FileTransfer &t = *transfer;
            p.inFlight.push_back(std::move(transfer));
            if (!p.follow(t, t.begin(), done))
                drop(&t);
        }
        if (p.failed || (!more && p.inFlight.empty()))
            break;
        p.shared.inFlight = int(p.inFlight.size());
        p.tell(watch, false);

        int running = 0;
        curl_multi_perform(p.multi.get(), &running);
        int queued = 0;
        bool ended = false;
        while (CURLMsg *message = curl_multi_info_read(p.multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            FileTransfer *t = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(p.multi.get(), t->handle());
            if (!p.follow(*t, t->attemptEnded(code), done))
                drop(t);
            ended = true;
            if (p.failed)
                break;
        }
        if (p.failed)
            break;
        // A free place is filled at once: waiting for other sockets first would leave the
        // connection idle for a round trip of someone else's. And the last file's end ends the
        // pass at once, not after a wait for sockets that no longer have anything to say.
        if (ended && (more || p.inFlight.empty()))
            continue;

        // Attempts whose pause is over go again; the loop sleeps at most until the next is due.
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = now + std::chrono::milliseconds(pollMs);
        std::vector<FileTransfer *> due;
        std::vector<FileTransfer *> flushed;
        for (const auto &t : p.inFlight) {
            if (t->flushReady())
                flushed.push_back(t.get());
        }
        for (FileTransfer *t : flushed) {
            if (!p.follow(*t, t->flushed(), done))
                drop(t);
            if (p.failed)
                break;
        }
        if (p.failed)
            break;
        if (!flushed.empty() && (more || p.inFlight.empty()))
            continue; // their places are taken up at once, or the pass is over
        for (const auto &t : p.inFlight) {
            if (t->retryAt() == Clock::time_point() || t->flushing())
                continue;
            if (t->retryAt() <= now)
                due.push_back(t.get());
            else
                wake = std::min(wake, t->retryAt());
        }
        for (FileTransfer *t : due) {
            if (!p.follow(*t, t->retryDue(), done))
                drop(t);
            if (p.failed)
                break;
        }
        if (p.failed)
            break;
        auto waitMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
        // libcurl's own timers (a transfer just added, a time-out) are due sooner.
        long dueMs = -1;
        curl_multi_timeout(p.multi.get(), &dueMs);
        if (dueMs >= 0)
            waitMs = std::min<qint64>(waitMs, dueMs);
        if (waitMs > 0)
            curl_multi_poll(p.multi.get(), nullptr, 0, int(waitMs), nullptr);
    }
    const bool whole = !p.stopped() && !p.failed && !more && p.inFlight.empty();
    // What arrived stays for a later run: the bytes still on their way to the files go in first.
    for (const auto &t : p.inFlight)
        t->settle();
    p.tell(watch, true);
    for (const auto &t : p.inFlight)
        curl_multi_remove_handle(p.multi.get(), t->handle());
    p.inFlight.clear();
    return whole;
}
