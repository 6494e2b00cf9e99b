#include "update/install/KeptFiles.h"

#include "update/base/DigestText.h"
#include "update/install/JournalFolder.h"
#include "update/install/JournalSweep.h"

#include <QHash>

namespace {

// The plan file a record keeps bytes for: the same target, size and MD5; -1 when none.
class AskedFor {
public:
    explicit AskedFor(const UpdatePlan &plan) : m_plan(plan)
    {
        for (int i = 0; i < plan.files.size(); ++i)
            m_byTarget.insert(plan.files.at(i).relative, i);
    }

    int indexOf(const ArrivedFile &record) const
    {
        const int i = m_byTarget.value(record.target, -1);
        if (i < 0)
            return -1;
        const UpdateEntry &entry = m_plan.files.at(i).entry;
        return entry.size == record.size && digestBytes(entry.md5) == record.md5 ? i : -1;
    }

private:
    const UpdatePlan &m_plan;
    QHash<QString, int> m_byTarget;
};

// The journal of a stopped pass that kept files; false for any other.
bool keptJournal(const Installation &installation, InstallJournal &journal)
{
    return readJournal(installation, journal) == JournalRead::Read &&
           journal.stage == InstallJournal::Stage::Staging && !journal.arrived.empty();
}

// The kept files of journal that plan asks for, by plan file, each opened as takeKeptFiles says.
std::map<int, KeptFile> openKeptFiles(const Installation &installation,
                                      const InstallJournal &journal, const AskedFor &asked)
{
    std::map<int, KeptFile> kept;
    for (const ArrivedFile &record : journal.arrived) {
        const int i = asked.indexOf(record);
        if (i < 0 || kept.count(i))
            continue;
        const JournalFolder folder(installation, journalFolderOf(record.staged));
        auto file = std::make_unique<os::OpenFile>();
        os::FileStamp stamp;
        if (!folder.isOpen() ||
            !folder.openStaged(qtos::nativePath(journalNameOf(record.staged)), *file) ||
            !file->stamp(stamp))
            continue;
        const qint64 held = qint64(stamp.size);
        if (held > record.size || (record.verified && held != record.size) ||
            (!record.verified && held == 0))
            continue;
        kept[i] = KeptFile{record, std::move(file), held};
    }
    return kept;
}

} // namespace

void sweepKeptFiles(const Installation &installation, UpdatePlan &plan)
{
    InstallJournal journal;
    if (!keptJournal(installation, journal))
        return;
    const AskedFor asked(plan);
    std::vector<ArrivedFile> wanted;
    QStringList unwanted;
    for (const ArrivedFile &record : journal.arrived) {
        if (asked.indexOf(record) >= 0)
            wanted.push_back(record);
        else
            unwanted.append(record.staged);
    }
    if (wanted.empty()) {
        journal.arrived.clear();
        noteLeftovers(removeStagingLeftovers(installation, journal));
        return;
    }
    // Named no more before they go: a journal that names a file that is gone costs nothing.
    journal.arrived = wanted;
    if (!unwanted.isEmpty() && writeJournal(installation, journal))
        noteLeftovers(removeJournalFiles(installation, unwanted));
    for (const auto &[i, kept] : openKeptFiles(installation, journal, asked))
        plan.files[i].kept = kept.held;
}

std::map<int, KeptFile> takeKeptFiles(const Installation &installation, const UpdatePlan &plan)
{
    InstallJournal journal;
    if (!keptJournal(installation, journal))
        return {};
    return openKeptFiles(installation, journal, AskedFor(plan));
}
