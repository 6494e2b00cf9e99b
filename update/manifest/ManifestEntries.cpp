#include "update/manifest/ManifestEntries.h"

#include "update/base/Pieces.h"

#include <algorithm>

namespace {

bool pathBefore(const UpdateEntry &entry, const QString &path)
{
    return entry.path < path;
}

// Letting go of 200,000 entries touches each of their strings once, scattered in memory, where
// most are still held by the plan: 9 ms on one thread. A long array is emptied in pieces at once.
template <typename Held> void release(const Held *held)
{
    auto &entries = const_cast<std::vector<UpdateEntry> &>(held->entries);
    const int pieces = piecesFor(entries.size(), 32768);
    if (pieces > 1) {
        runInPieces(pieces, [&](int piece) {
            const auto range = pieceRange(entries.size(), piece, pieces);
            for (size_t i = range.first; i < range.second; ++i)
                entries[i] = UpdateEntry();
        });
    }
    delete held;
}

} // namespace

ManifestEntries::ManifestEntries(std::vector<UpdateEntry> entries, std::vector<quint32> order)
{
    Q_ASSERT(std::adjacent_find(order.cbegin(), order.cend(), [&](quint32 a, quint32 b) {
                 return !(entries[a].path < entries[b].path);
             }) == order.cend());
    if (!order.empty())
        m_held = std::shared_ptr<const Held>(new Held{std::move(entries), std::move(order)},
                                             release<Held>);
}

ManifestEntries::const_iterator ManifestEntries::constFind(const QString &path) const
{
    const const_iterator at = std::lower_bound(cbegin(), cend(), path, pathBefore);
    return at != cend() && at.key() == path ? at : cend();
}

UpdateEntry ManifestEntries::value(const QString &path) const
{
    const const_iterator at = constFind(path);
    return at != cend() ? *at : UpdateEntry();
}

QStringList ManifestEntries::keys() const
{
    QStringList paths;
    paths.reserve(size());
    for (const UpdateEntry &entry : *this)
        paths.append(entry.path);
    return paths;
}
