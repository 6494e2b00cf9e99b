#include "update/net/DigestFeed.h"

namespace {

// Bytes gathered before they go to the pool, and bytes the pool may lag behind before add()
// waits: a few 16 KiB callbacks a chunk, and at most a megabyte held for each file in flight.
constexpr std::size_t chunkBytes = 256 * 1024;
constexpr std::size_t mostPendingBytes = 1024 * 1024;

} // namespace

DigestFeed::DigestFeed(TaskPool &pool, bool withSha256) : m_pool(pool)
{
    m_lanes.push_back(&m_md5);
    if (withSha256)
        m_lanes.push_back(&m_sha256);
}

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
    auto chunk = std::make_shared<std::vector<char>>();
    chunk->reserve(chunkBytes + 64 * 1024);
    chunk->swap(m_gathered);
    std::unique_lock<std::mutex> lock(m_mutex);
    // Far enough ahead: the loop waits, so a slow disk or core cannot pile up the file in memory.
    m_progress.wait(lock, [this] {
        for (const Lane *lane : m_lanes)
            if (lane->pendingBytes >= mostPendingBytes)
                return false;
        return true;
    });
    for (Lane *lane : m_lanes) {
        lane->pendingBytes += chunk->size();
        lane->chunks.push_back(chunk);
        if (!lane->draining) {
            lane->draining = true;
            m_pool.submit([this, lane] { drain(*lane); });
        }
    }
}

void DigestFeed::drain(Lane &lane)
{
    for (;;) {
        Chunk chunk;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (lane.chunks.empty()) {
                lane.draining = false;
                m_progress.notify_all();
                return;
            }
            chunk = std::move(lane.chunks.front());
            lane.chunks.pop_front();
        }
        // Only this thread touches the lane's digest while draining is set.
        lane.digest.add(chunk->data(), chunk->size());
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            lane.pendingBytes -= chunk->size();
        }
        m_progress.notify_all();
    }
}

bool DigestFeed::idle() const
{
    for (const Lane *lane : m_lanes)
        if (lane->draining || !lane->chunks.empty())
            return false;
    return true;
}

void DigestFeed::waitForPool()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_progress.wait(lock, [this] { return idle(); });
}

void DigestFeed::reset()
{
    m_gathered.clear();
    waitForPool();
    m_md5.digest.reset();
    m_sha256.digest.reset();
}

void DigestFeed::finish(std::string &md5, std::string &sha256)
{
    handOver();
    waitForPool();
    md5 = m_md5.digest.finish();
    sha256 = m_lanes.size() > 1 ? m_sha256.digest.finish() : std::string();
}
