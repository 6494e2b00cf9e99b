#include "update/net/FileFeed.h"

#include <algorithm>

namespace {

// Bytes gathered into one chunk: one write instead of sixteen of libcurl's 16 KiB pieces, and one
// hand-over to each lane.
constexpr std::size_t chunkBytes = 256 * 1024;
// Bytes decoded into the file go to the lanes in slices of this much, so that each lane follows
// the decoder closely however much one call of it decodes (a patch's 16 KiB can decode to 20 MB).
constexpr std::size_t inFileSlice = 1024 * 1024;
// The most a file's last bytes may be to be taken without the pool.
constexpr std::size_t takenHereBytes = 64 * 1024;
// What a file may have handed over and not had taken, alone and among others.
constexpr std::size_t aloneAhead = 1024 * 1024;
constexpr std::size_t amongOthersAhead = 8 * 1024 * 1024;
// How much a file writes before it asks for those bytes to go to disk, so that the flush at the
// end of the file waits for a few megabytes, not for the whole file.
constexpr std::uint64_t writebackChunk = 8 * 1024 * 1024;

} // namespace

void FeedBudget::take(std::size_t bytes)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_freed.wait(lock, [&] { return m_held == 0 || m_held + bytes <= m_most; });
    m_held += bytes;
}

void FeedBudget::setMost(std::size_t bytes)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_most = bytes;
    }
    m_freed.notify_all();
}

void FeedBudget::giveBack(std::size_t bytes)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_held -= bytes;
    }
    m_freed.notify_all();
}

// Held by each lane that has yet to take it; the last to let go gives its bytes back. Bytes in
// the file are not held: each lane reads them back into a buffer of its own.
struct FileFeed::Chunk {
    Chunk(FeedBudget &pass, FeedBudget &own, std::vector<char> &&bytes, os::OpenFile *file,
          std::uint64_t at)
        : pass(&pass), own(&own), bytes(std::move(bytes)), data(this->bytes.data()),
          size(this->bytes.size()), file(file), at(at)
    {}
    Chunk(os::OpenFile &inFile, std::uint64_t at, std::size_t size)
        : data(nullptr), size(size), inFile(&inFile), at(at)
    {}
    ~Chunk()
    {
        if (own)
            own->giveBack(size);
        if (pass)
            pass->giveBack(size);
    }
    Chunk(const Chunk &) = delete;
    Chunk &operator=(const Chunk &) = delete;

    FeedBudget *const pass = nullptr;
    FeedBudget *const own = nullptr;
    const std::vector<char> bytes;
    const char *const data;
    const std::size_t size;
    os::OpenFile *const file = nullptr;   // where they are written
    os::OpenFile *const inFile = nullptr; // or where they are already, to be read back
    const std::uint64_t at = 0;
};

FileFeed::FileFeed(TaskPool &pool, FeedBudget &pass, bool withSha256)
    : m_pool(pool), m_pass(pass), m_own(aloneAhead), m_withSha256(withSha256)
{}

void FileFeed::setAmongOthers(bool amongOthers)
{
    if (amongOthers == m_amongOthers)
        return;
    m_amongOthers = amongOthers;
    m_own.setMost(amongOthers ? amongOthersAhead : aloneAhead);
}

FileFeed::~FileFeed()
{
    waitForPool();
}

void FileFeed::addInFile(os::OpenFile &file, std::uint64_t offset, std::size_t size)
{
    if (!m_gathered.empty())
        handOver();
    if (m_inFileSize != 0 && (&file != m_inFile || offset != m_inFileAt + m_inFileSize))
        handOverInFile();
    if (m_inFileSize == 0) {
        m_inFile = &file;
        m_inFileAt = offset;
    }
    m_inFileSize += size;
    if (m_inFileSize >= chunkBytes)
        handOverInFile();
}

void FileFeed::write(os::OpenFile &file, std::uint64_t offset, const char *data, std::size_t size)
{
    gather(data, size, &file, offset);
}

void FileFeed::gather(const char *data, std::size_t size, os::OpenFile *file, std::uint64_t offset)
{
    if (m_inFileSize != 0)
        handOverInFile();
    if (!m_gathered.empty() &&
        (file != m_gatheredFile || (file && offset != m_gatheredAt + m_gathered.size())))
        handOver();
    if (m_gathered.empty()) {
        m_gatheredFile = file;
        m_gatheredAt = offset;
    }
    m_gathered.insert(m_gathered.end(), data, data + size);
    if (m_gathered.size() >= chunkBytes)
        handOver();
}

template <typename Each> void FileFeed::forLanesOf(const os::OpenFile *file, const Each &each)
{
    each(m_md5Lane);
    if (m_withSha256)
        each(m_sha256Lane);
    if (file)
        each(m_writeLane);
}

void FileFeed::handOver()
{
    if (m_gathered.empty())
        return;
    std::vector<char> bytes;
    bytes.reserve(chunkBytes + 64 * 1024);
    bytes.swap(m_gathered);
    m_own.take(bytes.size());
    m_pass.take(bytes.size());
    const auto chunk =
        std::make_shared<Chunk>(m_pass, m_own, std::move(bytes), m_gatheredFile, m_gatheredAt);
    const std::lock_guard<std::mutex> lock(m_mutex);
    forLanesOf(chunk->file, [&](Lane &lane) { queue(lane, chunk); });
}

void FileFeed::handOverInFile()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (std::size_t at = 0; at < m_inFileSize; at += inFileSlice) {
        const auto chunk = std::make_shared<Chunk>(*m_inFile, m_inFileAt + at,
                                                   std::min(inFileSlice, m_inFileSize - at));
        forLanesOf(nullptr, [&](Lane &lane) { queue(lane, chunk); });
    }
    m_inFileSize = 0;
}

void FileFeed::queue(Lane &lane, const std::shared_ptr<Chunk> &chunk)
{
    lane.chunks.push_back(chunk);
    if (!lane.draining) {
        lane.draining = true;
        m_pool.submit([this, &lane] { drain(lane); });
    }
}

void FileFeed::drain(Lane &lane)
{
    for (;;) {
        std::shared_ptr<Chunk> chunk;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (lane.chunks.empty()) {
                lane.draining = false;
                m_idle.notify_all();
                return;
            }
            chunk = std::move(lane.chunks.front());
            lane.chunks.pop_front();
        }
        if (chunk->inFile)
            takeFromFile(lane, *chunk->inFile, chunk->at, chunk->size);
        else
            take(lane, chunk->data, chunk->size, chunk->file, chunk->at);
    }
}

// Only this thread touches the lane's state while draining is set.
void FileFeed::take(Lane &lane, const char *data, std::size_t size, os::OpenFile *file,
                    std::uint64_t at)
{
    if (&lane == &m_md5Lane) {
        m_md5.add(data, size);
        return;
    }
    if (&lane == &m_sha256Lane) {
        m_sha256.add(data, size);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_writeFailure)
            return; // the file is failed: what follows its failed write stays out
    }
    const os::Status written = file->writeAt(at, data, size);
    if (!written) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_writeFailure = written;
        return;
    }
    const std::uint64_t end = at + size;
    if (end - m_writebackFrom >= writebackChunk) {
        file->startWriteback(m_writebackFrom, end - m_writebackFrom);
        m_writebackFrom = end;
    }
}

void FileFeed::takeFromFile(Lane &lane, os::OpenFile &file, std::uint64_t at, std::size_t size)
{
    lane.readBack.resize(std::max(lane.readBack.size(), size));
    std::size_t done = 0;
    while (done < size) {
        std::size_t got = 0;
        const os::Status read =
            file.readAt(at + done, lane.readBack.data() + done, size - done, got);
        if (!read) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_writeFailure)
                m_writeFailure = read;
            return;
        }
        // Shorter than what was decoded into it: the digest of what is there tells.
        if (got == 0)
            break;
        done += got;
    }
    take(lane, lane.readBack.data(), done, nullptr, 0);
}

// The last bytes of a file, when they are few, are taken on the caller's thread once the lanes
// are idle: for a small file three hand-overs to the pool cost more than the work.
void FileFeed::takeTheRest()
{
    if (m_gathered.size() > takenHereBytes)
        handOver();
    if (m_inFileSize > takenHereBytes)
        handOverInFile();
    waitForPool();
    if (m_inFileSize != 0) {
        forLanesOf(nullptr,
                   [this](Lane &lane) { takeFromFile(lane, *m_inFile, m_inFileAt, m_inFileSize); });
        m_inFileSize = 0;
    }
    if (m_gathered.empty())
        return;
    forLanesOf(m_gatheredFile, [this](Lane &lane) {
        take(lane, m_gathered.data(), m_gathered.size(), m_gatheredFile, m_gatheredAt);
    });
    m_gathered.clear();
}

void FileFeed::waitForPool()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] {
        for (const Lane *lane : {&m_md5Lane, &m_sha256Lane, &m_writeLane})
            if (lane->draining || !lane->chunks.empty())
                return false;
        return true;
    });
}

os::Status FileFeed::writeFailure() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeFailure;
}

os::Status FileFeed::settle()
{
    takeTheRest();
    return writeFailure();
}

void FileFeed::reset()
{
    m_gathered.clear();
    m_inFileSize = 0;
    waitForPool();
    m_md5.reset();
    m_sha256.reset();
    m_writebackFrom = 0;
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_writeFailure = os::Status::ok();
}

FileFeed::Digests FileFeed::finish()
{
    takeTheRest();
    const std::string md5 = m_md5.finish();
    const std::string sha256 = m_withSha256 ? m_sha256.finish() : std::string();
    return {QByteArray::fromStdString(md5), QByteArray::fromStdString(sha256)};
}
