/*
 * Hashes a growing buffer on a second thread: the writer publishes how far it got, and follow()
 * hashes up to that mark until it reaches finish()'s length. One mutex guards marks and flags. One
 * condition variable wakes both sides, so each wait tests its own condition.
 */
#include "update/net/DigestFollower.h"

#include <QCryptographicHash>

namespace {

// At most this much is hashed between looks at whether the digests are still wanted.
constexpr qint64 followStep = 4 * 1024 * 1024;

} // namespace

// The thread uses the other members at once, so m_thread must stay declared last.
DigestFollower::DigestFollower(const char *data, bool withSha256)
    : m_data(data), m_withSha256(withSha256), m_thread([this] { follow(); })
{}

DigestFollower::~DigestFollower()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_abandoned = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void DigestFollower::advanceTo(qint64 length)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_published = length;
    }
    m_changed.notify_all();
}

DigestFollower::Digests DigestFollower::finish(qint64 length)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_published = length;
    m_finishAt = length;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_finished || m_abandoned; });
    return m_digests;
}

void DigestFollower::follow()
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // For finish(0) the marks match at 0, giving the digests of no bytes.
        m_changed.wait(
            lock, [&] { return m_abandoned || m_published > m_hashed || m_finishAt == m_hashed; });
        if (m_abandoned)
            return;
        if (m_finishAt == m_hashed) {
            m_digests.md5 = md5.result();
            if (m_withSha256)
                m_digests.sha256 = sha256.result();
            m_finished = true;
            m_changed.notify_all();
            return;
        }
        const qint64 from = m_hashed;
        // 10 MiB published at once is hashed as 4, 4 and 2 MiB; each step fits an int.
        const qint64 to = qMin(m_published, from + followStep);
        // Unlocked, so that advanceTo() need not wait out a step.
        lock.unlock();
        md5.addData(m_data + from, int(to - from));
        if (m_withSha256)
            sha256.addData(m_data + from, int(to - from));
        lock.lock();
        m_hashed = to;
    }
}
