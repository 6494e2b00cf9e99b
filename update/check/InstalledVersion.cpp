/*
 * Stores the version as UTF-8 text behind a fixed word, at a path derived from the installation's
 * canonical path.
 */
#include "update/check/InstalledVersion.h"

#include "update/base/Installation.h"
#include "update/base/StateFile.h"

namespace {

const char prefix[] = "installed ";

} // namespace

InstalledVersion::InstalledVersion(const Installation &installation, const QString &storeDir)
    : m_storePath(cacheFilePath(storeDir, QStringLiteral("version"), installation.canonicalPath()))
{}

QString InstalledVersion::read() const
{
    const std::optional<QByteArray> kept = readCheckedFile(m_storePath);
    if (!kept || !kept->startsWith(prefix))
        return QString();
    // sizeof counts the closing zero byte, so 11 - 1 = 10 bytes go: "installed 2.1" gives "2.1".
    return QString::fromUtf8(kept->mid(int(sizeof prefix) - 1));
}

Result<> InstalledVersion::write(const QString &version) const
{
    return writeCheckedFile(m_storePath, prefix + version.toUtf8());
}
