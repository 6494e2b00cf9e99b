#include "update/install/JournalSweep.h"

#include "update/base/Diagnostics.h"
#include "update/base/ReservedName.h"
#include "update/base/SystemProblem.h"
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

// Empties the folder at relative of the files of the reserved pattern, in it and below, removing
// each folder emptied; false when anything else stays there (put there meanwhile).
bool removeKeptFolder(const Installation &installation, const QString &relative)
{
    const JournalFolder folder(installation, relative);
    bool emptied = folder.isOpen();
    for (const os::NativeString &name : folder.names()) {
        const QString text = qtos::fromNativeText(name);
        if (folder.isFolder(name))
            emptied = removeKeptFolder(installation, relative + QLatin1Char('/') + text) && emptied;
        else if (!isReservedName(text) || !folder.remove(name))
            emptied = false;
    }
    return emptied && JournalFolder(installation, journalFolderOf(relative))
                          .removeFolder(qtos::nativePath(journalNameOf(relative)));
}

} // namespace

Result<> removeJournalFiles(const Installation &installation, const QStringList &files)
{
    QMap<QString, QStringList> byFolder;
    for (const QString &file : files)
        byFolder[journalFolderOf(file)].append(journalNameOf(file));
    Result<> removed = Result<>::success();
    const auto stays = [&](const QString &path, const os::Status &why) {
        if (removed)
            removed = Result<>::failure(
                systemProblem(installation.localPath(path) + QStringLiteral(" stays"), why));
    };
    for (auto it = byFolder.cbegin(); it != byFolder.cend(); ++it) {
        const JournalFolder folder(installation, it.key());
        // A folder that is a file now went aside whole, with what was kept in it.
        if (folder.noFolderThere())
            continue;
        for (const QString &name : it.value()) {
            const os::NativeString native = qtos::nativePath(name);
            const QString path = it.key().isEmpty() ? name : it.key() + QLatin1Char('/') + name;
            if (!folder.isOpen()) {
                stays(path, folder.walkError());
            } else if (folder.isFolder(native)) {
                // A folder kept aside holding what someone put there meanwhile stays, with a line;
                // the journal need not wait for it.
                if (!removeKeptFolder(installation, path))
                    reportProblem(installation.localPath(path) +
                                  QStringLiteral(" stays: a folder the update moved aside holds "
                                                 "files it did not put there"));
            } else if (folder.exists(native)) {
                if (const os::Status gone = folder.remove(native); !gone)
                    stays(path, gone);
            }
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

Result<> removeReservedFilesIn(const Installation &installation, const QStringList &dirs,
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

QSet<QString> filesToLeave(const InstallJournal &journal)
{
    QSet<QString> leave(journal.kept.begin(), journal.kept.end());
    for (const ArrivedFile &file : journal.arrived)
        leave.insert(file.staged);
    return leave;
}

Result<> removeAllButArrived(const Installation &installation, const InstallJournal &journal)
{
    Result<> removed = removeReservedFilesIn(installation, journal.dirs, filesToLeave(journal));
    removeCreatedDirectories(installation, journal);
    return removed;
}

Result<> removeStagingLeftovers(const Installation &installation, const InstallJournal &journal)
{
    if (Result<> removed = removeReservedFilesIn(
            installation, journal.dirs, QSet<QString>(journal.kept.begin(), journal.kept.end()));
        !removed)
        return removed;
    removeCreatedDirectories(installation, journal);
    return removeJournal(installation);
}

void noteLeftovers(const Result<> &swept)
{
    if (!swept)
        reportProblem(swept.problem() + QStringLiteral("; a later update tries again"));
}
