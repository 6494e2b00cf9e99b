#pragma once

#include "platform/MappedOutput.h"
#include "update/net/EasyHandle.h"
#include "update/net/FileTransfers.h"
#include "update/net/ZstdDecoder.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

// One file of a pass as FileTransfers drives it: its libcurl handle, the open file, the running
// digests over exactly the bytes in it, the form being fetched, and what the attempts so far have
// learnt. Used by FileTransfers alone.
struct FileTransfer {
    using Clock = std::chrono::steady_clock;
    struct SlistDeleter {
        void operator()(curl_slist *list) const { curl_slist_free_all(list); }
    };

    int index = 0;
    FileRequest request;
    EasyHandle handle;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    char error[CURL_ERROR_SIZE] = {};

    QCryptographicHash md5{QCryptographicHash::Md5};
    QCryptographicHash sha256{QCryptographicHash::Sha256};
    qint64 received = 0; // bytes in the file and in the digests
    qint64 writebackFrom = 0;

    // The form being fetched: request.encoded[source], or the whole file past its end. wire counts
    // the bytes of that form taken in (for the whole file the same as received), and a range
    // request resumes from it; an encoded form's bytes go through the decoder, whose state goes on
    // across a resume, and through their own digest. The decoder writes into the file through a
    // mapping of its whole listed length (output), so the file's length says nothing of the bytes
    // held while it is mapped.
    int source = 0;
    qint64 wire = 0;
    QCryptographicHash wireSha256{QCryptographicHash::Sha256};
    std::unique_ptr<MappedOutput> output;
    std::unique_ptr<ZstdDecoder> decoder;
    // A patch's base MD5, taken on a thread of its own while the patch is fetched and decoded
    // against those bytes: whether the base is still the one the check saw is known before the
    // file is judged, without the decode waiting for it.
    std::future<QString> baseMd5;
    QString baseMd5Found; // once the thread is done
    // Tells the digest's thread to give up: a transfer let go of (a stop, a fallback) does not
    // wait for the rest of a large base to be hashed.
    std::shared_ptr<std::atomic<bool>> baseMd5Abandoned;

    bool encodedNow() const { return source < request.encoded.size(); }
    const EncodedSource &encodedSource() const { return request.encoded.at(source); }
    QString sourceUrl() const { return encodedNow() ? encodedSource().url : request.url; }
    qint64 wireSize() const { return encodedNow() ? encodedSource().size : request.size; }

    // What may guard a resume: the validator of the response that began the bytes held, sent as
    // If-Range. Empty: a resume starts from 0.
    QByteArray ifRange;

    int attempts = 0;
    int withoutProgress = 0;
    qint64 mostWire = 0; // the furthest any attempt at this form got: new bytes are past it
    // The furthest byte of this form counted into the pass's received bytes (*received), so a
    // byte fetched again after a restart is counted once.
    qint64 counted = 0;
    qint64 *passReceived = nullptr;
    void countProgress()
    {
        if (wire > counted && passReceived)
            *passReceived += wire - counted;
        counted = std::max(counted, wire);
    }
    bool restartedAfterMismatch = false;
    Clock::time_point retryAt;

    // Of the response being received; reset at each status line (each redirect has its own).
    struct Response {
        bool judged = false; // its status was looked at, at its first body bytes or at its end
        QByteArray etag, lastModified, date, contentRange;
        QString refused; // why its body was not taken; empty while it is
        bool rangeRefused = false;
        bool overflowed = false;
        QString writeFailed; // why writing the file failed, once it has
        QString decodeFailed;
    } response;

    // The bytes of the patches' bases all transfers of the pass hold at once, kept under a bound
    // so that many large changed files in flight cannot exhaust the memory; this transfer's share.
    qint64 *basesHeld = nullptr;
    qint64 baseHeld = 0;

    QString failure(CURLcode code) const;
    bool truncateTo(qint64 length);
    // Lets go of the decoder, the base it holds and the mapping it wrote into (before the file is
    // installed: Windows cannot replace a mapped file).
    void releaseDecoder()
    {
        if (baseMd5Abandoned)
            *baseMd5Abandoned = true;
        baseMd5 = {}; // waits for the digest, which reads the base
        baseMd5Found.clear();
        decoder.reset();
        output.reset();
        if (basesHeld)
            *basesHeld -= baseHeld;
        baseHeld = 0;
    }
    // Done with the caller's file, which the caller may close once it is told, and with the
    // decoder.
    void releaseFile()
    {
        request.file = nullptr;
        releaseDecoder();
    }
    // "PATH: WHAT: the system's words", for a step on the file that failed.
    QString fileFailure(const QString &what, const os::Status &status) const;
    bool restartFromZero();
    bool judgeResponse();
    bool take(const char *data, size_t size);
    bool count(const char *data, size_t size);
    QString beginSource();
    // Why the patch's base can no longer be used (it changed since the check); empty when it is
    // the base the check saw, or for another form.
    QString baseChanged();
    // What arrived against every digest and length the manifest gives (an encoded form's own
    // too); empty when it matches. md5 and sha256 get the file's digests.
    QString mismatch(QString &md5, QString &sha256);

    // libcurl's header and write callbacks; userData is the FileTransfer.
    static size_t onHeader(char *data, size_t size, size_t count, void *userData);
    static size_t onBody(char *data, size_t size, size_t count, void *userData);
};
