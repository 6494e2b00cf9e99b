#include "update/manifest/ManifestEntries.h"

#include <algorithm>

namespace {

bool pathBefore(const UpdateEntry &entry, const QString &path)
{
    return entry.path < path;
}

} // namespace

ManifestEntries::ManifestEntries(std::vector<UpdateEntry> sorted)
{
    Q_ASSERT(std::adjacent_find(sorted.cbegin(), sorted.cend(),
                                [](const UpdateEntry &a, const UpdateEntry &b) {
                                    return !(a.path < b.path);
                                }) == sorted.cend());
    if (!sorted.empty())
        m_entries = std::make_shared<const std::vector<UpdateEntry>>(std::move(sorted));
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
