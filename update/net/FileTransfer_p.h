#pragma once

// Private to net/: one file of a pass, as FileTransfers drives it.

#include "platform/files/MappedOutput.h"
#include "update/base/Result.h"
#include "update/net/EasyHandle.h"
#include "update/net/FileFeed.h"
#include "update/net/FileRequest.h"
#include "update/net/FormDecoder.h"
#include "update/net/ResponseHeaders.h"

#include "platform/files/Digest.h"

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>

// One file of a pass: its libcurl handle, the caller's open file, the running digests over exactly
// the bytes in it, the form being fetched, and what the attempts so far have learnt. It decides
// after each attempt whether the file is verified, is tried again (from the bytes it has, or from
// 0), gives way to its next form, or fails; the pass only adds its handle when it asks and tells
// the caller when it is done.
class FileTransfer {
public:
    using Clock = std::chrono::steady_clock;

    // What the transfers of a pass hold in common.
    struct Shared {
        TransferLimits limits;
        // The bytes of the patches' bases all transfers hold at once, kept under a bound so that
        // many large changed files in flight cannot exhaust the memory.
        qint64 basesHeld = 0;
        qint64 received = 0;       // of every form fetched, each byte counted once
        qint64 expectedChange = 0; // what falling back to other forms added to the bytes to fetch
        // The https origins that answered without HTTP/2: their files do not wait for one
        // connection to carry them all.
        std::set<QString> oneFilePerConnection;
        // Where verified files are flushed, and where the files' digests are taken: off the loop.
        TaskPool *flushes = nullptr;
        TaskPool *digests = nullptr;
        FeedBudget *fed = nullptr; // what the files have handed to the digests' pool at most
        int inFlight = 0;          // files of the pass being fetched or waiting for a retry
    };

    // What the pass does next with the transfer.
    enum class Step {
        Attempt,  // its handle is ready: add it to the multi handle now
        Wait,     // until retryAt(), then retryDue()
        Flushing, // verified, being flushed on the pool: flushed() once flushReady()
        Done,     // verified and on the disk: result() holds what arrived
        Failed,   // result() says why
    };

    FileTransfer(int index, const FileRequest &request, Shared &shared);
    ~FileTransfer();
    FileTransfer(const FileTransfer &) = delete;
    FileTransfer &operator=(const FileTransfer &) = delete;

    int index() const { return m_index; }
    CURL *handle() const { return m_handle.get(); }
    Clock::time_point retryAt() const { return m_retryAt; }
    // The bytes of the form being fetched still to come; 0 where its length is not listed.
    qint64 bytesLeft() const;
    const Result<Arrival> &result() const { return m_result; }
    // The validator a later run may resume the file with, when it holds the first bytes of the
    // whole file as served under it; empty otherwise.
    QByteArray resumableAs() const;
    // Waits until every byte received is in the file (or its write failed): before the transfer is
    // abandoned with what it holds.
    void settle() { (void)m_feed.settle(); }

    // Sets the transfer up for its first form.
    Step begin();
    // An attempt ended with code (its handle is out of the multi handle).
    Step attemptEnded(CURLcode code);
    // The pause before the next attempt is over.
    Step retryDue();
    // Whether the flush of the verified file has ended (only while Flushing).
    bool flushReady() const;
    bool flushing() const { return m_flush.valid(); }
    // The flush has ended: the file is done, or failed.
    Step flushed();
    // Lets go of the caller's file, which may be closed once it is told, and of the decoder and
    // the mapping it wrote into (before the file is installed: Windows cannot replace a mapped
    // file).
    void release();

private:
    // Of the response being received; reset at each status line (each redirect has its own).
    struct Response {
        bool judged = false; // its status was looked at, at its first body bytes or at its end
        ResponseHeaders headers;
        QString refused; // why its body was not taken; empty while it is
        bool rangeRefused = false;
        bool overflowed = false;
        bool tooSlow = false; // abandoned for its average rate
        QString writeFailed;  // why writing the file failed, once it has
        QString decodeFailed;
    };

    bool encodedNow() const { return m_source < m_request.encoded.size(); }
    const EncodedSource &encodedSource() const { return m_request.encoded.at(m_source); }
    QString sourceUrl() const { return encodedNow() ? encodedSource().url : m_request.url; }
    qint64 wireSize() const { return encodedNow() ? encodedSource().size : m_request.size; }
    QString formName() const;

    Step takeKept();
    Step prepareAttempt();
    Step complete();
    Step fail(const QString &why);
    Step fallBack(QString why);
    Step retryLater(const QString &why, long retryAfterSeconds);

    QString failure(CURLcode code) const;
    QString fileFailure(const QString &what, const os::Status &status) const;
    bool truncateTo(qint64 length);
    bool restartFromZero();
    Result<> beginSource();
    Result<QByteArray> readBase();
    void releaseDecoder();
    bool judgeResponse();
    bool take(const char *data, size_t size);
    bool count(const char *data, size_t size);
    void countProgress();
    Result<> baseUnchanged();
    Result<Arrival> verified();

    // libcurl's header and write callbacks; userData is the FileTransfer.
    static size_t onHeader(char *data, size_t size, size_t count, void *userData);
    static size_t onBody(char *data, size_t size, size_t count, void *userData);
    // libcurl's progress callback, called at least once a second: abandons a trickle.
    static int onProgress(void *userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    int m_index;
    FileRequest m_request;
    Shared &m_shared;
    EasyHandle m_handle;
    std::unique_ptr<curl_slist, void (*)(curl_slist *)> m_headers{nullptr, curl_slist_free_all};
    char m_error[CURL_ERROR_SIZE] = {};

    FileFeed m_feed;       // the file's bytes written, MD5 and (where listed) SHA-256
    qint64 m_received = 0; // bytes in the file and in the digests

    // The form being fetched: m_request.encoded[m_source], or the whole file past its end. m_wire
    // counts the bytes of that form taken in (for the whole file the same as m_received), and a
    // range request resumes from it; an encoded form's bytes go through the decoder, whose state
    // goes on across a resume, and through their own digest. The decoder writes into the file
    // through a mapping of its whole listed length, so the file's length says nothing of the
    // bytes held while it is mapped.
    int m_source = 0;
    qint64 m_wire = 0;
    os::Digest m_wireSha256{os::Digest::Kind::Sha256};
    std::unique_ptr<MappedOutput> m_output;
    std::unique_ptr<FormDecoder> m_decoder;
    // A patch's base MD5, taken on a thread of its own while the patch is fetched and decoded
    // against those bytes: whether the base is still the one the check saw is known before the
    // file is judged, without the decode waiting for it. The flag tells the thread to give up: a
    // transfer let go of (a stop, a fallback) does not wait for the rest of a large base.
    std::future<QByteArray> m_baseMd5;
    std::future<os::Status> m_flush; // of the verified file, on the pool
    Arrival m_arrival;               // what it will be, once flushed
    QByteArray m_baseMd5Found;
    std::shared_ptr<std::atomic<bool>> m_baseMd5Abandoned;
    qint64 m_baseHeld = 0; // this transfer's share of the bases held

    // What may guard a resume: the validator of the response that began the bytes held, sent as
    // If-Range. Empty: a resume starts from 0.
    QByteArray m_ifRange;

    int m_attempts = 0;
    Clock::time_point m_attemptStart; // and the form's bytes held then
    qint64 m_attemptFrom = 0;
    int m_withoutProgress = 0;
    qint64 m_mostWire = 0; // the furthest any attempt at this form got: new bytes are past it
    qint64 m_counted = 0;  // the furthest byte of this form counted into m_shared.received
    bool m_restartedAfterMismatch = false;
    Clock::time_point m_retryAt;
    Response m_response;
    Result<Arrival> m_result;
};
