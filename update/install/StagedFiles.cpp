#include "update/install/StagedFiles.h"

#include "platform/FileReplace.h"
#include "update/base/ReservedName.h"
#include "update/install/JournalSweep.h"

#include <QFile>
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

bool StagedFiles::begin()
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
    if (!writeJournal(m_installDir, m_journal))
        return false;
    m_journalStands = true;
    // Staged files and backups of a run that ended before it had a journal; never in a folder a
    // link leads out of the installation to.
    QSet<QString> targets;
    for (const QString &target : m_targets)
        targets.insert(relative(target));
    removeReservedFilesIn(m_installDir, m_journal.dirs, targets);
    return true;
}

QString StagedFiles::stage(const QString &targetPath, QFile &file)
{
    if (!m_journalStands)
        return QString();
    const QString dirPath = QFileInfo(cleanAbsolute(targetPath)).path();
    QDir().mkpath(dirPath);
    for (int i = 0; i < nameAttempts; ++i) {
        const QString path = reservedName(dirPath);
        file.setFileName(path);
        // NewOnly is O_CREAT|O_EXCL: never another's file, and the mode a plain create would give.
        if (file.open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            m_staged.push_back({path, cleanAbsolute(targetPath)});
            return path;
        }
        if (!file.exists())
            return QString(); // not a clash: the directory cannot take the file
    }
    return QString();
}

CommitOutcome StagedFiles::commit()
{
    if (!m_journalStands)
        return m_staged.empty() ? CommitOutcome::Installed : CommitOutcome::RolledBack;
    m_journal.moves.clear();
    for (const Staged &item : m_staged) {
        QString backup;
        if (entryExists(item.target)) {
            backup = unusedReservedName(QFileInfo(item.target).path());
            if (backup.isEmpty()) {
                discard();
                return CommitOutcome::RolledBack;
            }
        }
        m_journal.moves.push_back({relative(item.staged), relative(item.target),
                                   backup.isEmpty() ? backup : relative(backup)});
    }
    // Until this write stands, the next start removes the staged files; after it, it installs them.
    if (!turnJournal(m_installDir, m_journal, InstallJournal::Stage::Committing)) {
        discard();
        return CommitOutcome::RolledBack;
    }
    const CommitOutcome outcome = completeCommit(m_installDir, m_journal);
    // Whatever is left now is the journal's to finish, never this object's to remove.
    m_staged.clear();
    m_journalStands = false;
    return outcome;
}

void StagedFiles::discard()
{
    for (const Staged &item : m_staged)
        QFile::remove(item.staged);
    m_staged.clear();
    if (m_journalStands)
        removeStagingLeftovers(m_installDir, m_journal);
    m_journalStands = false;
}
