#include "update/check/EntryStamps.h"

#include "platform/qt/Paths.h"

EntryStamps::EntryStamps(const QString &installDir)
    : m_installDir(installDir), m_root(installDir), m_folderPath(qtos::nativePath(installDir))
{}

int EntryStamps::holdFolderOf(const QString &manifestPath)
{
    const int slash = manifestPath.lastIndexOf(QLatin1Char('/'));
    const QStringView folder = QStringView(manifestPath).left(qMax(slash, 0));
    if (folder != m_folder) {
        m_folder = folder.toString();
        m_folderPath =
            qtos::nativePath(m_folder.isEmpty() ? m_installDir : m_root.filePath(m_folder));
    }
    return slash + 1;
}

bool EntryStamps::stamp(const QString &manifestPath, os::FileStamp &out)
{
    if (!isPlainRelative(manifestPath))
        return qtos::stampOf(m_root.filePath(manifestPath), out);
    m_name = qtos::nativePath(manifestPath.mid(holdFolderOf(manifestPath)));
    return m_stamps.stamp(m_folderPath, m_name, out);
}

bool EntryStamps::folderStamp(const QString &manifestPath, os::FileStamp &out)
{
    if (!isPlainRelative(manifestPath))
        return false;
    holdFolderOf(manifestPath);
    return m_stamps.folderStamp(m_folderPath, out);
}
