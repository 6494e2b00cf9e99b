#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <thread>

// The MD5 (and SHA-256) of bytes that a writer puts into memory that stays in place (a decoder's
// output in a mapped file), taken on a thread of its own that follows behind the writer: the
// digests cost the writer nothing but a lock each time it says how far it got.
class DigestFollower {
public:
    struct Digests {
        QByteArray md5, sha256; // raw; sha256 empty when not asked for
    };

    // data: the bytes' start, valid and written only ahead of what advanceTo has published until
    // the follower is finished or destroyed.
    DigestFollower(const char *data, bool withSha256);
    // Abandons what is not hashed yet and joins the thread.
    ~DigestFollower();
    DigestFollower(const DigestFollower &) = delete;
    DigestFollower &operator=(const DigestFollower &) = delete;

    // The bytes [0, length) are written and will not change.
    void advanceTo(qint64 length);
    // Waits until [0, length) is hashed and returns the digests; called once, with the full
    // length written.
    Digests finish(qint64 length);

private:
    void follow();

    const char *m_data;
    bool m_withSha256;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_published = 0;
    qint64 m_hashed = 0;
    qint64 m_finishAt = -1; // the length finish() waits for; -1 until it is called
    bool m_finished = false;
    bool m_abandoned = false;
    Digests m_digests;
    std::thread m_thread;
};
