#include "update/install/JournalSweep.h"

#include "update/base/ReservedName.h"
#include "update/install/JournalFolder.h"

#include <QMap>

#include <algorithm>

namespace {

// The names of the staged pattern in the folder at relative, as relative paths.
QStringList reservedNamesBelow(const Installation &installation, const QString &relative)
{
    QStringList found;
    const QString folder = relative == QLatin1String(".") ? QString() : relative;
    for (const os::NativeString &name : JournalFolder(installation, folder).names()) {
        const QString text = qtos::fromNativeText(name);
        if (isReservedName(text))
            found.append(folder.isEmpty() ? text : folder + QLatin1Char('/') + text);
    }
    return found;
}

} // namespace

bool removeJournalFiles(const Installation &installation, const QStringList &files)
{
    QMap<QString, QStringList> byFolder;
    for (const QString &file : files)
        byFolder[journalFolderOf(file)].append(journalNameOf(file));
    bool removed = true;
    for (auto it = byFolder.cbegin(); it != byFolder.cend(); ++it) {
        const JournalFolder folder(installation, it.key());
        if (folder.status() == os::InstallFolder::Status::Missing)
            continue;
        for (const QString &name : it.value()) {
            if (!folder.isOpen() ||
                (folder.exists(qtos::nativePath(name)) && !folder.remove(qtos::nativePath(name))))
                removed = false;
        }
    }
    return removed;
}

void removeCreatedDirectories(const Installation &installation, const InstallJournal &journal)
{
    QStringList created = journal.created;
    // Deepest first: a directory's path is longer than its parent's.
    std::sort(created.begin(), created.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &dir : created) // only when empty: never what others put there
        (void)JournalFolder(installation, journalFolderOf(dir))
            .removeFolder(qtos::nativePath(journalNameOf(dir)));
}

bool removeReservedFilesIn(const Installation &installation, const QStringList &dirs,
                           const QSet<QString> &keep)
{
    QStringList files;
    for (const QString &dir : dirs) {
        for (const QString &file : reservedNamesBelow(installation, dir)) {
            if (!keep.contains(file))
                files.append(file);
        }
    }
    return removeJournalFiles(installation, files);
}

bool removeStagingLeftovers(const Installation &installation, const InstallJournal &journal)
{
    if (!removeReservedFilesIn(installation, journal.dirs,
                               QSet<QString>(journal.kept.begin(), journal.kept.end())))
        return false;
    removeCreatedDirectories(installation, journal);
    return removeJournal(installation);
}
