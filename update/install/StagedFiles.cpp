#include "update/install/StagedFiles.h"

#include "platform/FileReplace.h"
#include "update/base/ReservedName.h"
#include "update/install/JournalFolder.h"
#include "update/install/JournalSweep.h"

#include <QFileInfo>

namespace {

// Random names rarely clash: a clash is retried, and a run of clashes means the directory is not
// ours to write.
constexpr int nameAttempts = 64;

QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString unusedReservedName(const QString &dirPath)
{
    for (int i = 0; i < nameAttempts; ++i) {
        const QString name = reservedName(dirPath);
        if (!entryExists(name))
            return name;
    }
    return QString();
}

} // namespace

StagedFiles::StagedFiles(const QString &installDir, const QStringList &targetPaths)
    : m_installDir(installDir), m_root(installDir)
{
    for (const QString &path : targetPaths)
        m_targets.insert(cleanAbsolute(path));
}

StagedFiles::~StagedFiles()
{
    discard();
}

QString StagedFiles::relative(const QString &path) const
{
    return journalPathOf(m_root, path);
}

Result<> StagedFiles::begin()
{
    const QString root = cleanAbsolute(m_installDir);
    // The top always: a journal written there under a fresh name and ended before its rename is
    // swept with the other leftovers.
    QSet<QString> dirs{QStringLiteral(".")}, created;
    for (const QString &target : m_targets) {
        const QString dir = QFileInfo(target).path();
        dirs.insert(relative(dir));
        // A directory that exists has every parent: the walk up stops at the first one.
        for (QString d = dir; d.startsWith(root + QLatin1Char('/')) && !entryExists(d);
             d = QFileInfo(d).path())
            created.insert(relative(d));
    }
    // A journal left because a file of its pass could not be removed yet (on Windows, a program
    // still running) hands its directories on, so its leftovers go with this pass's.
    InstallJournal earlier;
    if (readJournal(m_installDir, earlier) == JournalRead::Read) {
        for (const QString &dir : earlier.dirs)
            dirs.insert(dir);
    }
    m_journal = InstallJournal();
    m_journal.dirs = QStringList(dirs.begin(), dirs.end());
    m_journal.created = QStringList(created.begin(), created.end());
    m_journal.dirs.sort();
    m_journal.created.sort();
    if (Result<> written = writeJournal(m_installDir, m_journal); !written)
        return written;
    m_journalStands = true;
    // Staged files and backups of a run that ended before it had a journal; never in a folder a
    // link leads out of the installation to.
    QSet<QString> targets;
    for (const QString &target : m_targets)
        targets.insert(relative(target));
    removeReservedFilesIn(m_installDir, m_journal.dirs, targets);
    return Result<>::success();
}

const JournalFolder &StagedFiles::folder(const QString &folder)
{
    std::unique_ptr<JournalFolder> &held = m_folders[folder];
    if (!held)
        held =
            std::make_unique<JournalFolder>(m_installDir, folder, os::InstallFolder::Missing::Make);
    return *held;
}

QString StagedFiles::stage(const QString &targetPath, os::OpenFile &file, QString &why)
{
    if (!m_journalStands) {
        why = QStringLiteral("the journal does not stand");
        return QString();
    }
    const QString target = relative(cleanAbsolute(targetPath));
    const QString folderPath = journalFolderOf(target);
    const JournalFolder &dir = folder(folderPath);
    if (!dir.isOpen()) {
        why = dir.status() == os::InstallFolder::Status::Refused
                  ? QStringLiteral("a folder on its way is a link out of the installation or not "
                                   "a folder")
                  : QStringLiteral("its folder cannot be made");
        return QString();
    }
    const QString dirPath = QFileInfo(cleanAbsolute(targetPath)).path();
    for (int i = 0; i < nameAttempts; ++i) {
        const QString name = freshReservedName();
        const os::Status created = dir.createFile(os::nativePath(name), file);
        if (created) {
            m_staged.push_back({folderPath, name, target});
            return dirPath + QLatin1Char('/') + name;
        }
        if (!created.nameTaken()) { // not a clash: the folder cannot take the file
            why = dirPath + QStringLiteral(": ") + QString::fromStdString(created.text());
            return QString();
        }
    }
    why = dirPath + QStringLiteral(": every fresh name tried is taken");
    return QString();
}

int StagedFiles::replacedMode(const QString &targetPath) const
{
    const QString target = relative(cleanAbsolute(targetPath));
    const auto held = m_folders.find(journalFolderOf(target));
    return held == m_folders.end() ? -1
                                   : held->second->fileMode(os::nativePath(journalNameOf(target)));
}

CommitResult StagedFiles::commit()
{
    if (!m_journalStands)
        return {m_staged.empty() ? CommitOutcome::Installed : CommitOutcome::RolledBack, QString()};
    m_journal.moves.clear();
    for (const Staged &item : m_staged) {
        QString backup;
        const QString targetPath = m_root.filePath(item.target);
        if (entryExists(targetPath)) {
            backup = unusedReservedName(QFileInfo(targetPath).path());
            if (backup.isEmpty()) {
                discard();
                return {CommitOutcome::RolledBack,
                        QFileInfo(targetPath).path() +
                            QStringLiteral(": no free name for a backup")};
            }
        }
        const QString staged =
            item.folder.isEmpty() ? item.name : item.folder + QLatin1Char('/') + item.name;
        m_journal.moves.push_back(
            {staged, item.target, backup.isEmpty() ? backup : relative(backup)});
    }
    // Until this write stands, the next start removes the staged files; after it, it installs them.
    if (const Result<> turned =
            turnJournal(m_installDir, m_journal, InstallJournal::Stage::Committing);
        !turned) {
        discard();
        return {CommitOutcome::RolledBack, turned.problem()};
    }
    const CommitResult outcome = completeCommit(m_installDir, m_journal);
    // Whatever is left now is the journal's to finish, never this object's to remove.
    m_staged.clear();
    m_journalStands = false;
    return outcome;
}

void StagedFiles::discard()
{
    // By name in the folder each was made in, never by a path a link may have turned.
    for (const Staged &item : m_staged)
        (void)folder(item.folder).remove(os::nativePath(item.name));
    m_staged.clear();
    m_folders.clear();
    if (m_journalStands)
        removeStagingLeftovers(m_installDir, m_journal);
    m_journalStands = false;
}
