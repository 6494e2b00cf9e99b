#pragma once

// Private to net/: a file's MD5 (and SHA-256) taken on the threads of a shared pool while the
// transfer loop goes on receiving, decoding and writing. The loop waits for the digests only at
// the file's end, or when it has got a megabyte ahead of them.

#include "platform/Digest.h"
#include "update/base/TaskPool.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DigestFeed {
public:
    DigestFeed(TaskPool &pool, bool withSha256);
    ~DigestFeed(); // waits for the bytes given to the pool
    DigestFeed(const DigestFeed &) = delete;
    DigestFeed &operator=(const DigestFeed &) = delete;

    // Takes a copy of the bytes: the caller's buffer may be reused at once.
    void add(const char *data, std::size_t size);
    // Forgets every byte added; the digests start over.
    void reset();
    // The digests of every byte added since the start or the last reset (raw bytes; sha256 empty
    // without it), once the last of them is hashed; then they start over.
    void finish(std::string &md5, std::string &sha256);

private:
    using Chunk = std::shared_ptr<const std::vector<char>>;
    // One digest and the chunks it has yet to take: MD5 and SHA-256 each run on a thread of their
    // own, so a large file waits for the slower of the two, not for both one after the other.
    struct Lane {
        explicit Lane(os::Digest::Kind kind) : digest(kind) {}
        os::Digest digest;
        std::deque<Chunk> chunks; // handed over, not yet hashed
        std::size_t pendingBytes = 0;
        bool draining = false; // a pool thread owns the digest
    };

    void handOver();        // the gathered bytes go to the pool
    void waitForPool();     // until every chunk handed over is hashed
    void drain(Lane &lane); // on a pool thread: hashes the lane's chunks until none is left
    bool idle() const;      // with m_mutex held

    TaskPool &m_pool;
    Lane m_md5{os::Digest::Kind::Md5};
    Lane m_sha256{os::Digest::Kind::Sha256};
    std::vector<Lane *> m_lanes;
    std::vector<char> m_gathered; // on the loop's side, not yet handed over

    std::mutex m_mutex;
    std::condition_variable m_progress;
};
