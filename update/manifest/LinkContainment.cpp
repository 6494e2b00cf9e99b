#include "update/manifest/LinkContainment.h"

#include "update/manifest/InstallPath.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

bool isLink(const QFileInfo &info)
{
    return info.isSymLink() || info.isJunction();
}

} // namespace

LinkContainment::LinkContainment(const QString &installDir)
    : m_installDir(installDir), m_resolvedRoot(QFileInfo(installDir).canonicalFilePath())
{}

bool LinkContainment::resolvesOutside(const QString &localDir) const
{
    // The system's own resolution, ".." after a link included.
    const QString resolved = QFileInfo(localDir).canonicalFilePath();
    if (resolved.isEmpty() || m_resolvedRoot.isEmpty())
        return true;
    return resolved != m_resolvedRoot && !resolved.startsWith(m_resolvedRoot + QLatin1Char('/'));
}

LinkContainment::Way LinkContainment::wayTo(const QString &manifestPath)
{
    const QString path = slashSeparated(manifestPath);
    const int lastSlash = path.lastIndexOf(QLatin1Char('/'));
    if (lastSlash <= 0)
        return Way::Inside; // the file lies in the installation directory itself
    if (lastSlash == m_lastDir.size() && QStringView(path).left(lastSlash) == m_lastDir)
        return m_lastWay;
    m_lastDir = path.left(lastSlash);
    m_lastWay = wayBelow(m_lastDir);
    return m_lastWay;
}

LinkContainment::Way LinkContainment::wayBelow(const QString &entryDir)
{
    // Most entries share a few directories: one lookup answers for all of them once their whole
    // way was found inside, or missing (a release into an empty folder).
    if (m_insideDirs.contains(entryDir))
        return Way::Inside;
    if (m_missingDirs.contains(entryDir))
        return Way::Missing;
    QString joined = m_installDir;
    for (const QStringRef &dir : entryDir.splitRef(QLatin1Char('/'))) {
        joined += QLatin1Char('/');
        joined += dir;
        const auto known = m_outside.constFind(joined);
        if (known != m_outside.cend()) {
            if (*known)
                return Way::Outside;
            continue;
        }
        const QFileInfo info(joined);
        bool outside = false;
        if (isLink(info) || dir == QLatin1String("..")) {
            outside = resolvesOutside(joined);
        } else if (!info.exists()) {
            // The rest is made by the pass, below this directory; unless a ".." further on climbs
            // back out of it, to where a file may stand.
            if (entryDir.split(QLatin1Char('/')).contains(QStringLiteral("..")))
                return Way::Inside;
            m_missingDirs.insert(entryDir);
            return Way::Missing;
        }
        m_outside.insert(joined, outside);
        if (outside)
            return Way::Outside;
    }
    m_insideDirs.insert(entryDir);
    return Way::Inside;
}
