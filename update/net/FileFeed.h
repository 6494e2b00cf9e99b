#pragma once

// Private to net/: a file's received bytes written into it and hashed (MD5 and, where listed,
// SHA-256) on the threads of a shared pool while the transfer loop goes on receiving and decoding.
// Each of the three is a lane of its own, one pool thread at a time each, so a large file waits
// for the slowest of them, not for all three one after the other; the loop waits only at the
// file's end, or when the file or the pass as a whole has got its allowance ahead of the pool.

#include "platform/files/Digest.h"
#include "platform/files/OpenFile.h"
#include "update/base/TaskPool.h"

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The bytes every file of a pass has handed to the pool and the pool has yet to take: shared, so
// that one file the pool is slow to reach does not hold the others up, and bounded, so that a
// slow disk or core cannot pile the pass up in memory.
class FeedBudget {
public:
    explicit FeedBudget(std::size_t bytes) : m_most(bytes) {}
    // Waits until they fit; a chunk larger than the whole budget fits alone.
    void take(std::size_t bytes);
    void giveBack(std::size_t bytes);
    // A new bound, from the next take() on.
    void setMost(std::size_t bytes);

private:
    std::size_t m_most;
    std::size_t m_held = 0;
    std::mutex m_mutex;
    std::condition_variable m_freed;
};

class FileFeed {
public:
    // pass: what every file of the pass may have handed over and not had taken, together.
    FileFeed(TaskPool &pool, FeedBudget &pass, bool withSha256);
    ~FileFeed(); // waits for the bytes given to the pool
    FileFeed(const FileFeed &) = delete;
    FileFeed &operator=(const FileFeed &) = delete;

    // size bytes already in file at offset (decoded into it through a mapping): read back from
    // the file by the lanes and hashed, so that the mapping may go as soon as the decoder is done.
    // They stay as they are until settle(), reset() or finish() returns; a failed read fails the
    // file as a failed write does.
    void addInFile(os::OpenFile &file, std::uint64_t offset, std::size_t size);
    // Bytes for file at offset: written there on the pool, the writeback started every few
    // megabytes, and hashed. Takes a copy. file stays open until settle() or reset() returns.
    void write(os::OpenFile &file, std::uint64_t offset, const char *data, std::size_t size);
    // Whether other files feed the pool now. The pool takes the files' lanes in turn, so a file
    // among others may get further ahead of it while it waits for its turn; a file alone gains
    // nothing by that and holds no more than a megabyte.
    void setAmongOthers(bool amongOthers);
    // The first write that failed since the start or the last reset, without waiting; ok if none
    // so far.
    os::Status writeFailure() const;
    // Waits until every byte handed over is written and hashed; then the first write that failed.
    os::Status settle();
    // Forgets every byte added; the digests start over.
    void reset();
    // The digests of every byte added since the start or the last reset (raw bytes; sha256 empty
    // without it), once the last of them is hashed; then they start over.
    struct Digests {
        QByteArray md5;
        QByteArray sha256;
    };
    Digests finish();

private:
    struct Chunk;
    // One of the digests, or the writes, and the chunks it has yet to take.
    struct Lane {
        std::deque<std::shared_ptr<Chunk>> chunks;
        bool draining = false;      // a pool thread owns the lane's state
        std::vector<char> readBack; // bytes of the file read back for this lane
    };

    void gather(const char *data, std::size_t size, os::OpenFile *file, std::uint64_t offset);
    void handOver();
    void handOverInFile();
    // The lanes bytes go through: the digests listed, and the write unless they are in the file.
    template <typename Each> void forLanesOf(const os::OpenFile *file, const Each &each);
    void queue(Lane &lane, const std::shared_ptr<Chunk> &chunk); // with m_mutex held
    void drain(Lane &lane); // on a pool thread: takes the lane's chunks until none is left
    // The lane's work on some bytes: on its pool thread, or on the caller's once the lanes are
    // idle.
    void take(Lane &lane, const char *data, std::size_t size, os::OpenFile *file, std::uint64_t at);
    // A digest lane's work on bytes in the file: read back, then hashed.
    void takeFromFile(Lane &lane, os::OpenFile &file, std::uint64_t at, std::size_t size);
    void takeTheRest(); // the bytes gathered, all taken once this returns
    void waitForPool();

    TaskPool &m_pool;
    FeedBudget &m_pass;
    FeedBudget m_own;
    bool m_amongOthers = false;
    const bool m_withSha256;
    os::Digest m_md5{os::Digest::Kind::Md5};
    os::Digest m_sha256{os::Digest::Kind::Sha256};
    Lane m_md5Lane, m_sha256Lane, m_writeLane;
    std::uint64_t m_writebackFrom = 0; // the write lane's

    // On the loop's side, not yet handed over: bytes to write at m_gatheredAt when m_gatheredFile.
    std::vector<char> m_gathered;
    os::OpenFile *m_gatheredFile = nullptr;
    std::uint64_t m_gatheredAt = 0;
    // Bytes in the file, one run of them, not yet handed over.
    os::OpenFile *m_inFile = nullptr;
    std::uint64_t m_inFileAt = 0;
    std::size_t m_inFileSize = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    os::Status m_writeFailure = os::Status::ok();
};
