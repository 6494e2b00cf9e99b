/*
 * Takes file and folder stamps by manifest path, keeping the last folder's native path so that
 * successive entries in one folder convert it once.
 */
#include "update/check/EntryStamps.h"

#include "platform/qt/Paths.h"

EntryStamps::EntryStamps(const QString &installDir)
    : m_installDir(installDir), m_root(installDir), m_folderPath(qtos::nativePath(installDir))
{}

void EntryStamps::holdFolder(QStringView folder)
{
    if (folder == m_folder)
        return;
    m_folder = folder.toString();
    m_folderPath = qtos::nativePath(m_folder.isEmpty() ? m_installDir : m_root.filePath(m_folder));
}

std::optional<os::FileStamp> EntryStamps::stamp(const QString &manifestPath)
{
    if (!isPlainRelative(manifestPath))
        return qtos::stampOf(m_root.filePath(manifestPath));
    const int slash = manifestPath.lastIndexOf(QLatin1Char('/'));
    // Without a slash the index is -1, so the folder is empty, meaning the installation folder,
    // and the name is the whole path; "a/b.txt" gives "a" and "b.txt".
    holdFolder(QStringView(manifestPath).left(qMax(slash, 0)));
    m_name = qtos::nativePath(manifestPath.mid(slash + 1));
    return m_stamps.stamp(m_folderPath, m_name);
}

std::optional<os::FileStamp> EntryStamps::folderStamp(const QString &folder)
{
    holdFolder(folder);
    return m_stamps.folderStamp(m_folderPath);
}
