#include "update/install/StagedFiles.h"

#include "platform/qt/Paths.h"
#include "update/base/Diagnostics.h"
#include "update/base/DigestText.h"
#include "update/base/FileDigest.h"
#include "update/base/Installation.h"
#include "update/base/ReservedName.h"
#include "update/base/SystemProblem.h"
#include "update/install/JournalFolder.h"
#include "update/install/JournalSweep.h"
#include "update/plan/RemovalMatch.h"

#include <algorithm>

namespace {

// Random names rarely clash: a clash is retried, and a run of clashes means the folder is not
// ours to write.
constexpr int nameAttempts = 64;

QString joined(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// A reserved name nothing in dir bears, for a file moved aside there; empty after a run of clashes.
QString freeBackupName(const JournalFolder &dir)
{
    for (int i = 0; i < nameAttempts; ++i) {
        const QString name = freshReservedName();
        if (!dir.exists(qtos::nativePath(name)))
            return name;
    }
    return QString();
}

// The journal's record of what the staged file of file holds: verified, or the first bytes of
// the whole file as served under ifRange.
ArrivedFile arrivedOf(const PlannedFile &file, const QString &staged, const QByteArray &ifRange)
{
    return {staged,  file.relative,    file.entry.size, digestBytes(file.entry.md5),
            ifRange, ifRange.isEmpty()};
}

} // namespace

StagedFiles::StagedFiles(const Installation &installation, const QVector<PlannedFile> &files)
    : m_installation(installation)
{
    for (const PlannedFile &file : files)
        m_targets.insert(file.relative);
}

StagedFiles::~StagedFiles()
{
    discard();
}

Result<> StagedFiles::begin()
{
    // The top always: a journal written there under a fresh name and ended before its rename is
    // swept with the other leftovers.
    QSet<QString> dirs{QStringLiteral(".")}, created;
    for (const QString &target : m_targets) {
        const QString dir = journalFolderOf(target), staging = stagingFolderOf(target);
        dirs.insert(staging.isEmpty() ? QStringLiteral(".") : staging);
        // The folders that take the place of a file the pass removes are the commit's to make.
        for (QString d = dir; d != staging; d = journalFolderOf(d))
            created.insert(d);
        // A folder that exists has every parent: the walk up stops at the first one.
        for (QString d = staging; !d.isEmpty() && JournalFolder(m_installation, d).status() ==
                                                      os::InstallFolder::Status::Missing;
             d = journalFolderOf(d))
            created.insert(d);
    }
    // A journal left because a file of its pass could not be removed yet (on Windows, a program
    // still running) hands its folders on, so its leftovers go with this pass's; one that kept
    // files hands on the folders it made for them too.
    InstallJournal earlier;
    if (readJournal(m_installation, earlier) == JournalRead::Read) {
        for (const QString &dir : earlier.dirs)
            dirs.insert(dir);
        if (earlier.stage == InstallJournal::Stage::Staging) {
            for (const QString &dir : earlier.created)
                created.insert(dir);
        }
    }
    m_journal = InstallJournal();
    m_journal.dirs = QStringList(dirs.begin(), dirs.end());
    m_journal.created = QStringList(created.begin(), created.end());
    m_journal.dirs.sort();
    m_journal.created.sort();
    QSet<QString> leave = m_targets;
    for (const auto &[target, record] : m_arrived) {
        m_journal.arrived.push_back(record);
        leave.insert(record.staged);
    }
    m_arrivedChanged = false;
    if (Result<> written = writeJournal(m_installation, m_journal); !written) {
        // A journal whose folder could not be flushed stands all the same: it names nothing
        // staged yet, and goes now rather than at the next start.
        noteLeftovers(removeStagingLeftovers(m_installation, m_journal));
        return written;
    }
    m_journalStands = true;
    // A pass over in a moment writes its journal no more than it always did.
    m_nextRecord = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Staged files and backups of a run that ended before it had a journal; never in a folder a
    // link leads out of the installation to.
    noteLeftovers(removeReservedFilesIn(m_installation, m_journal.dirs, leave));
    return Result<>::success();
}

bool StagedFiles::adopt(const PlannedFile &file, const ArrivedFile &record)
{
    const QString folderPath = stagingFolderOf(file.relative);
    if (m_journalStands || journalFolderOf(record.staged) != folderPath)
        return false;
    m_staged.push_back({folderPath, journalNameOf(record.staged), file.relative});
    m_stagedNames.insert(file.relative, record.staged);
    m_arrived[file.relative] = record;
    return true;
}

void StagedFiles::resumable(const PlannedFile &file, const QByteArray &ifRange)
{
    const auto staged = m_stagedNames.constFind(file.relative);
    if (staged == m_stagedNames.cend() || file.entry.size < 0) // nothing bounds what it holds
        return;
    const auto known = m_arrived.find(file.relative);
    if (ifRange.isEmpty()) {
        if (known != m_arrived.end() && !known->second.verified) {
            m_arrived.erase(known);
            m_arrivedChanged = true;
        }
        return;
    }
    if (known != m_arrived.end() && !known->second.verified && known->second.ifRange == ifRange)
        return;
    m_arrived[file.relative] = arrivedOf(file, staged.value(), ifRange);
    m_arrivedChanged = true;
}

Result<> StagedFiles::writeArrived()
{
    waitForRecording();
    m_journal.arrived.clear();
    for (const auto &[target, record] : m_arrived)
        m_journal.arrived.push_back(record);
    m_arrivedChanged = false;
    return writeJournal(m_installation, m_journal);
}

void StagedFiles::recordArrived()
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (!m_journalStands || !m_arrivedChanged || now < m_nextRecord)
        return;
    if (m_recording.valid() &&
        m_recording.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    const Clock::duration took = m_recording.valid() ? m_recording.get() : Clock::duration();
    m_nextRecord = now + std::max<Clock::duration>(std::chrono::seconds(2), 20 * took);
    InstallJournal journal = m_journal;
    journal.arrived.clear();
    for (const auto &[target, record] : m_arrived)
        journal.arrived.push_back(record);
    m_arrivedChanged = false;
    // A write that fails leaves the journal before it, which costs only bytes fetched again.
    m_recording = std::async(std::launch::async,
                             [installation = &m_installation, journal = std::move(journal)] {
                                 const Clock::time_point began = Clock::now();
                                 (void)writeJournal(*installation, journal);
                                 return Clock::now() - began;
                             });
}

void StagedFiles::waitForRecording()
{
    if (m_recording.valid())
        m_recording.wait();
}

void StagedFiles::keep()
{
    if (!m_journalStands || m_arrived.empty() || !writeArrived()) {
        discard();
        return;
    }
    for (const Staged &item : m_staged) {
        const auto record = m_arrived.find(item.target);
        if (record == m_arrived.end() || record->second.staged != joined(item.folder, item.name))
            (void)folder(item.folder).remove(qtos::nativePath(item.name));
    }
    // What stays is the journal's now, never this object's to remove.
    m_staged.clear();
    m_stagedNames.clear();
    m_folders.clear();
    m_journalStands = false;
}

QString StagedFiles::removedOnTheWay(const QString &target) const
{
    const QString folder = journalFolderOf(target);
    if (m_removalTargets.isEmpty() || folder.isEmpty())
        return QString();
    for (int slash = folder.indexOf(QLatin1Char('/'));; slash = folder.indexOf('/', slash + 1)) {
        const QString onTheWay = slash < 0 ? folder : folder.left(slash);
        if (m_removalTargets.contains(onTheWay))
            return onTheWay;
        if (slash < 0)
            return QString();
    }
}

QString StagedFiles::stagingFolderOf(const QString &target) const
{
    const QString onTheWay = removedOnTheWay(target);
    return journalFolderOf(onTheWay.isEmpty() ? target : onTheWay);
}

const JournalFolder &StagedFiles::folder(const QString &folder)
{
    std::unique_ptr<JournalFolder> &held = m_folders[folder];
    if (!held)
        held = std::make_unique<JournalFolder>(m_installation, folder,
                                               os::InstallFolder::Missing::Make);
    return *held;
}

Result<QString> StagedFiles::stage(const PlannedFile &file, os::OpenFile &out)
{
    if (!m_journalStands)
        return Result<QString>::failure(QStringLiteral("the journal does not stand"));
    const QString folderPath = stagingFolderOf(file.relative);
    const JournalFolder &dir = folder(folderPath);
    const QString dirPath = m_installation.localPath(folderPath);
    if (!dir.isOpen())
        return Result<QString>::failure(
            dir.status() == os::InstallFolder::Status::Refused
                ? QStringLiteral("a folder on its way is a link out of the installation or not a "
                                 "folder")
                : systemProblem(dirPath + QStringLiteral(": cannot be made"), dir.walkError()));
    for (int i = 0; i < nameAttempts; ++i) {
        const QString name = freshReservedName();
        const os::Status created = dir.createFile(qtos::nativePath(name), out);
        if (created) {
            m_staged.push_back({folderPath, name, file.relative});
            m_stagedNames.insert(file.relative, joined(folderPath, name));
            return dirPath + QLatin1Char('/') + name;
        }
        if (!created.nameTaken()) // not a clash: the folder cannot take the file
            return Result<QString>::failure(systemProblem(dirPath, created));
    }
    return Result<QString>::failure(dirPath + QStringLiteral(": every fresh name tried is taken"));
}

int StagedFiles::replacedMode(const PlannedFile &file) const
{
    const auto held = m_folders.find(journalFolderOf(file.relative));
    return held == m_folders.end()
               ? -1
               : held->second->fileMode(qtos::nativePath(journalNameOf(file.relative)));
}

namespace {

// Whether the open file's bytes are still one of the removal's sets of bytes.
bool stillRemovable(const os::OpenFile &file, const PlannedFile &removal, const QString &localPath)
{
    const Result<FileDigests> digests = fileDigests(file, localPath);
    return digests && matchingRemovedBytes(removal.removable->bytes, digests->md5,
                                           [&] { return digests->sha256; });
}

// Whether the folder at relative holds nothing but files in removals, and folders of them.
bool holdsOnlyRemovals(const Installation &installation, const QString &relative,
                       const QSet<QString> &removals)
{
    const JournalFolder dir(installation, relative);
    if (!dir.isOpen())
        return false;
    for (const os::NativeString &name : dir.names()) {
        const QString path = joined(relative, qtos::fromNativeText(name));
        if (dir.isFolder(name) ? !holdsOnlyRemovals(installation, path, removals)
                               : !removals.contains(path))
            return false;
    }
    return true;
}

} // namespace

Result<> StagedFiles::planRemovals()
{
    for (const PlannedFile &removal : m_removals) {
        const QString folderPath = journalFolderOf(removal.relative);
        const JournalFolder dir(m_installation, folderPath);
        const os::NativeString name = qtos::nativePath(journalNameOf(removal.relative));
        os::OpenFile file;
        os::FileStamp stamp;
        if (!dir.isOpen() || !dir.openForReading(name, file) || !file.stamp(stamp))
            continue; // gone, or no longer a regular file: nothing of the release's to take
        const QString localPath = removal.localPathIn(m_installation);
        if (!(stamp == removal.removable->stamp) && !stillRemovable(file, removal, localPath)) {
            reportProblem(localPath +
                          QStringLiteral(" is kept: it changed since the check, and its bytes "
                                         "are no longer those an earlier release published"));
            continue;
        }
        const QString backup = freeBackupName(dir);
        if (backup.isEmpty())
            return Result<>::failure(m_installation.localPath(folderPath) +
                                     QStringLiteral(": no free name for a backup"));
        m_stamps.removable[removal.relative] = stamp;
        m_journal.moves.push_back({QString(), removal.relative, joined(folderPath, backup)});
    }
    return Result<>::success();
}

Result<StagedFiles::Backup> StagedFiles::planBackup(const Staged &item,
                                                    const QSet<QString> &removals)
{
    const Backup nothing, leftOut{true, QString()};
    // Staged above a file on the way that is removed first; one that is kept leaves no room.
    if (const QString onTheWay = removedOnTheWay(item.target); !onTheWay.isEmpty()) {
        if (removals.contains(onTheWay))
            return nothing;
        reportProblem(m_installation.localPath(item.target) +
                      QStringLiteral(" is not installed: the file %1 on its way is kept")
                          .arg(m_installation.localPath(onTheWay)));
        return leftOut;
    }
    const JournalFolder &dir = folder(item.folder);
    const os::NativeString name = qtos::nativePath(journalNameOf(item.target));
    if (!dir.exists(name))
        return nothing;
    // A folder the release takes files out of becomes the file once they are gone; any other
    // folder there fails the move.
    const QString inside = item.target + QLatin1Char('/');
    const bool emptied =
        dir.isFolder(name) && std::any_of(m_removalTargets.cbegin(), m_removalTargets.cend(),
                                          [&](const QString &r) { return r.startsWith(inside); });
    if (emptied && !holdsOnlyRemovals(m_installation, item.target, removals)) {
        reportProblem(m_installation.localPath(item.target) +
                      QStringLiteral(" is not installed: a folder stands there that holds files "
                                     "the release does not take back"));
        return leftOut;
    }
    const QString backup = freeBackupName(dir);
    if (backup.isEmpty())
        return Result<Backup>::failure(m_installation.localPath(item.folder) +
                                       QStringLiteral(": no free name for a backup"));
    return Backup{false, joined(item.folder, backup), emptied};
}

CommitResult StagedFiles::commit()
{
    if (!m_journalStands)
        return {m_staged.empty() ? CommitOutcome::Installed : CommitOutcome::RolledBack, QString()};
    waitForRecording();
    m_journal.moves.clear();
    // The removals first: a file a release drops goes before the files it brings arrive.
    if (const Result<> planned = planRemovals(); !planned) {
        discard();
        return {CommitOutcome::RolledBack, planned.problem()};
    }
    QSet<QString> removals, leftOut;
    for (const JournalMove &move : m_journal.moves)
        removals.insert(move.target);
    for (auto item = m_staged.begin(); item != m_staged.end();) {
        const Result<Backup> backup = planBackup(*item, removals);
        if (!backup) {
            discard();
            return {CommitOutcome::RolledBack, backup.problem()};
        }
        if (backup->leftOut) {
            leftOut.insert(item->target + QLatin1Char('/'));
            (void)folder(item->folder).remove(qtos::nativePath(item->name));
            item = m_staged.erase(item);
            ++m_keptOut;
            continue;
        }
        m_journal.moves.push_back(
            {joined(item->folder, item->name), item->target, backup->path, backup->folderAside});
        ++item;
    }
    // Nothing changes in a folder that stays where a file was to be: its removals stay too.
    const auto below = [&](const JournalMove &move) {
        return move.isRemoval() &&
               std::any_of(leftOut.cbegin(), leftOut.cend(),
                           [&](const QString &folder) { return move.target.startsWith(folder); });
    };
    if (!leftOut.isEmpty())
        m_journal.moves.erase(std::remove_if(m_journal.moves.begin(), m_journal.moves.end(), below),
                              m_journal.moves.end());
    // Until this write stands, the next start removes the staged files (or keeps them for a later
    // pass); after it, it installs them.
    m_journal.arrived.clear();
    if (const Result<> turned =
            turnJournal(m_installation, m_journal, InstallJournal::Stage::Committing);
        !turned) {
        discard();
        return {CommitOutcome::RolledBack, turned.problem()};
    }
    const CommitResult outcome = completeCommit(m_installation, m_journal, &m_stamps);
    if (outcome.outcome == CommitOutcome::Installed) {
        for (const JournalMove &move : m_journal.moves)
            m_removed += move.isRemoval() ? 1 : 0;
    }
    // Whatever is left now is the journal's to finish, never this object's to remove.
    m_staged.clear();
    m_stagedNames.clear();
    m_journalStands = false;
    return outcome;
}

void StagedFiles::verified(const PlannedFile &file, const os::FileStamp &stamp)
{
    // Looked up by target: a pass of 200,000 files calls this once a file.
    for (auto it = m_stagedNames.constFind(file.relative);
         it != m_stagedNames.cend() && it.key() == file.relative; ++it)
        m_stamps.verified[it.value()] = stamp;
    const auto staged = m_stagedNames.constFind(file.relative);
    if (staged != m_stagedNames.cend() && file.entry.size >= 0) {
        m_arrived[file.relative] = arrivedOf(file, staged.value(), QByteArray());
        m_arrivedChanged = true;
    }
}

void StagedFiles::discard()
{
    waitForRecording();
    // By name in the folder each was made in, never by a path a link may have turned.
    for (const Staged &item : m_staged)
        (void)folder(item.folder).remove(qtos::nativePath(item.name));
    m_staged.clear();
    m_stagedNames.clear();
    m_folders.clear();
    if (m_journalStands)
        noteLeftovers(removeStagingLeftovers(m_installation, m_journal));
    m_journalStands = false;
}
