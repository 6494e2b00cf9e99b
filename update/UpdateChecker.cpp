#include "update/UpdateChecker.h"

#include "update/FileDigest.h"
#include "update/Http.h"
#include "update/InstallPath.h"
#include "update/Manifest.h"

#include <QFile>

UpdateList staleFiles(const QMap<QString, QString> &entries, const QString &installDir)
{
    UpdateList stale;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString localPath = installFilePath(installDir, it.key());
        // A directory "exists" but cannot be hashed, so it is listed too.
        if (!QFile::exists(localPath) || fileMd5(localPath) != it.value())
            stale.append(UpdateEntry{it.key(), it.value()});
    }
    return stale;
}

UpdateChecker::UpdateChecker(const QString &manifestUrl, const QString &installDir)
    : m_manifestUrl(manifestUrl), m_installDir(installDir)
{}

bool UpdateChecker::checkForUpdates()
{
    QByteArray body;
    if (!fetchUrl(m_manifestUrl, body))
        return false;

    const ManifestReading manifest = readManifest(body, m_installDir);
    if (manifest.foundFiles())
        m_message = manifest.message;
    if (!manifest)
        return false;

    m_updateList = staleFiles(manifest.entries, m_installDir);
    return true;
}
