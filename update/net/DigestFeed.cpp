#include "update/net/DigestFeed.h"

namespace {

// Bytes gathered before they go to the pool, and bytes the pool may lag behind before add()
// waits: a few 16 KiB callbacks a chunk, and at most a megabyte held for each file in flight.
constexpr std::size_t chunkBytes = 256 * 1024;
constexpr std::size_t mostPendingBytes = 1024 * 1024;

} // namespace

DigestFeed::DigestFeed(TaskPool &pool, bool withSha256) : m_pool(pool), m_withSha256(withSha256) {}

DigestFeed::~DigestFeed()
{
    waitForPool();
}

void DigestFeed::add(const char *data, std::size_t size)
{
    m_gathered.insert(m_gathered.end(), data, data + size);
    if (m_gathered.size() >= chunkBytes)
        handOver();
}

void DigestFeed::handOver()
{
    if (m_gathered.empty())
        return;
    std::vector<char> chunk;
    chunk.reserve(chunkBytes + 64 * 1024);
    chunk.swap(m_gathered);
    std::unique_lock<std::mutex> lock(m_mutex);
    // Far enough ahead: the loop waits, so a slow disk or core cannot pile up the file in memory.
    m_progress.wait(lock, [this] { return m_pendingBytes < mostPendingBytes; });
    m_pendingBytes += chunk.size();
    m_chunks.push_back(std::move(chunk));
    if (!m_draining) {
        m_draining = true;
        m_pool.submit([this] { drain(); });
    }
}

void DigestFeed::drain()
{
    for (;;) {
        std::vector<char> chunk;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_chunks.empty()) {
                m_draining = false;
                m_progress.notify_all();
                return;
            }
            chunk = std::move(m_chunks.front());
            m_chunks.pop_front();
        }
        // Only this thread touches the digests while draining is set.
        m_md5.add(chunk.data(), chunk.size());
        if (m_withSha256)
            m_sha256.add(chunk.data(), chunk.size());
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_pendingBytes -= chunk.size();
        }
        m_progress.notify_all();
    }
}

void DigestFeed::waitForPool()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_progress.wait(lock, [this] { return !m_draining && m_chunks.empty(); });
}

void DigestFeed::reset()
{
    m_gathered.clear();
    waitForPool();
    m_md5.reset();
    m_sha256.reset();
}

void DigestFeed::finish(std::string &md5, std::string &sha256)
{
    handOver();
    waitForPool();
    md5 = m_md5.finish();
    sha256 = m_withSha256 ? m_sha256.finish() : std::string();
}
