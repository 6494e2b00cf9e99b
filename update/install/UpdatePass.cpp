#include "update/install/UpdatePass.h"

#include "platform/files/OpenFile.h"
#include "platform/process/OsProcess.h"
#include "platform/qt/Paths.h"
#include "update/base/DigestText.h"
#include "update/base/Installation.h"
#include "update/install/Holders.h"
#include "update/install/InstallMode.h"
#include "update/install/PassPreflight.h"
#include "update/install/StagedFiles.h"
#include "update/manifest/FileUrl.h"
#include "update/net/FileTransfers.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace {

// The sources of a stale file's smaller forms, in the plan's order of trying.
QList<EncodedSource> encodedSources(const PlannedFile &file, const QString &webPath,
                                    const Installation &installation)
{
    QList<EncodedSource> sources;
    for (const EncodedForm &form : file.formsWorthTrying()) {
        EncodedSource source;
        source.url = fileUrl(webPath, form.href);
        source.size = form.size;
        source.sha256 = digestBytes(form.sha256);
        source.kind = form.kind;
        if (form.isPatch()) {
            const int slash = file.relative.lastIndexOf(QLatin1Char('/'));
            source.basePath = file.localPathIn(installation);
            source.baseFolder =
                installation.folder(slash < 0 ? QString() : file.relative.left(slash));
            source.baseName = qtos::nativePath(file.relative.mid(slash + 1));
            source.baseSize = file.localSize;
            source.baseMd5 = file.localMd5;
        }
        sources.append(source);
    }
    return sources;
}

} // namespace

UpdatePass::UpdatePass(const UpdatePlan &plan, HostProgram &host, const std::atomic<bool> &stop,
                       const TransferLimits &limits, PassSink &sink, const ClosingRules &closing)
    : m_plan(plan), m_host(host), m_stop(stop), m_limits(limits), m_closing(closing), m_sink(sink)
{}

// Its staged files, the folders it made and its journal go with the pass.
UpdatePass::~UpdatePass() = default;

PassResult UpdatePass::run()
{
    m_result = PassResult();
    m_kept = takeKeptFiles(*m_plan.installation, m_plan);
    m_result.outcome = [this] {
        if (!checkAhead() || stopped() || !stage() || !fetch() || !closePrograms())
            return PassOutcome::NotInstalled;
        return commit();
    }();
    if (m_staged && m_result.outcome == PassOutcome::NotInstalled)
        m_staged->keep();
    m_staged.reset();
    m_kept.clear();
    return m_result;
}

void UpdatePass::fail(const QString &line)
{
    m_sink.problem(line);
    if (m_result.failure.isEmpty())
        m_result.failure = line;
}

bool UpdatePass::failFile(const UpdateEntry &entry, const QString &why)
{
    fail(QStringLiteral("%1 failed: %2").arg(entry.path, why));
    return false;
}

void UpdatePass::announce(ProgressEvent::Stage stage)
{
    ProgressEvent event;
    event.stage = stage;
    event.total = m_plan.files.size();
    m_sink.progress(event);
}

bool UpdatePass::checkAhead()
{
    // A kept file needs room only for what it lacks.
    QList<BoundFile> bound = boundFiles(m_plan);
    for (const auto &[i, kept] : m_kept)
        bound[i].size -= kept.held;
    if (const Result<> ready = preflight(*m_plan.installation, bound); !ready) {
        fail(ready.problem());
        m_result.refusedAhead = true;
        return false;
    }
    return true;
}

bool UpdatePass::stage()
{
    m_staged = std::make_unique<StagedFiles>(*m_plan.installation, m_plan.files);
    for (const PlannedFile &removal : m_plan.removals)
        m_staged->remove(removal);
    for (auto kept = m_kept.begin(); kept != m_kept.end();) {
        if (m_staged->adopt(m_plan.files.at(kept->first), kept->second.record))
            ++kept;
        else
            kept = m_kept.erase(kept); // closed, and swept with the leftovers
    }
    if (const Result<> begun = m_staged->begin(); !begun) {
        fail(QStringLiteral("cannot write the journal %1: %2")
                 .arg(journalPath(*m_plan.installation), begun.problem()));
        return false;
    }
    return true;
}

bool UpdatePass::fetch()
{
    const Installation &installation = *m_plan.installation;
    const QVector<PlannedFile> &files = m_plan.files;
    StagedFiles &staged = *m_staged;
    // The files in flight, each open from its creation until it is verified and given its
    // permissions: nothing is done to a staged file through its name.
    std::map<int, std::unique_ptr<os::OpenFile>> open;
    std::map<int, QString> stagedPaths;
    const int plainMode = os::plainCreateMode();
    const int total = files.size();
    qint64 expected = 0;
    for (int i = 0; i < total && expected >= 0; ++i) {
        const auto kept = m_kept.find(i);
        const qint64 bytes = files.at(i).bytesToFetch(kept != m_kept.end() ? kept->second.held : 0);
        expected = bytes < 0 ? -1 : expected + bytes;
    }
    std::vector<QList<EncodedSource>> sources;
    for (const PlannedFile &file : files)
        sources.push_back(encodedSources(file, m_plan.webPath, installation));
    int taken = 0, finishedFiles = 0;
    const auto next = [&](FileRequest &request) {
        if (taken == total)
            return FileTransfers::Offer::NoneLeft;
        const int i = taken++;
        const PlannedFile &file = files.at(i);
        if (!file.refused.isEmpty()) {
            failFile(file.entry, file.refused);
            return FileTransfers::Offer::EndPass;
        }
        // A link put on the way since the check is met by the walk to the staging folder, which
        // follows none out of the installation.
        auto out = std::make_unique<os::OpenFile>();
        const auto kept = m_kept.find(i);
        if (kept != m_kept.end()) {
            out = std::move(kept->second.file);
            request.keptBytes = kept->second.held;
            request.keptIfRange = kept->second.record.ifRange;
        }
        const Result<QString> stagedPath =
            kept != m_kept.end()
                ? Result<QString>(installation.localPath(kept->second.record.staged))
                : staged.stage(file, *out);
        if (!stagedPath) {
            failFile(file.entry, QStringLiteral("cannot create a file beside %1: %2")
                                     .arg(file.localPathIn(installation), stagedPath.problem()));
            return FileTransfers::Offer::EndPass;
        }
        request.label = file.entry.path;
        request.url = fileUrl(m_plan.webPath, file.entry.path);
        request.file = out.get();
        request.filePath = stagedPath.value();
        request.size = file.entry.size;
        request.md5 = digestBytes(file.entry.md5);
        request.sha256 = digestBytes(file.entry.sha256);
        request.encoded = sources[size_t(i)];
        open[i] = std::move(out);
        stagedPaths[i] = stagedPath.value();
        return FileTransfers::Offer::File;
    };
    // The digests are taken from the bytes as they are written, and the file is on the disk before
    // it counts as verified.
    const auto done = [&](int i, const Result<Arrival> &arrived) {
        const std::unique_ptr<os::OpenFile> out = std::move(open[i]);
        open.erase(i);
        const PlannedFile &file = files.at(i);
        if (!arrived) // a stop abandons the transfers: that is no failure of the file
            return stopped() ? false : failFile(file.entry, arrived.problem());
        const QString &stagedPath = stagedPaths[i];
        // Created for its owner alone, the file gets its own bits only now that it is verified.
        const int mode = installMode(file.entry.mode, staged.replacedMode(file), plainMode,
                                     os::beginsAsProgram(*out), file.host);
        if (mode >= 0 && mode != out->mode()) {
            if (const os::Status set = out->setMode(mode); !set)
                return failFile(file.entry,
                                QStringLiteral("cannot set the permissions of %1: %2")
                                    .arg(stagedPath, QString::fromStdString(set.text())));
        }
        os::FileStamp stamp;
        if (const os::Status stamped = out->stamp(stamp); !stamped)
            return failFile(file.entry,
                            QStringLiteral("cannot look at %1: %2")
                                .arg(stagedPath, QString::fromStdString(stamped.text())));
        staged.verified(file, stamp);
        m_verified.push_back({file.entry.path, file.relative, arrived->md5});
        ++finishedFiles;
        return true;
    };
    QString shownFile;
    const auto watch = [&](const FileTransfers::Progress &progress) {
        // What the files in flight hold, for the journal every few seconds.
        for (const auto &[i, file] : open) {
            QByteArray ifRange;
            for (const FileTransfers::Progress::Resumable &held : progress.resumable) {
                if (held.index == i)
                    ifRange = held.ifRange;
            }
            staged.resumable(files.at(i), ifRange);
        }
        staged.recordArrived();
        if (progress.busiest >= 0)
            shownFile = files.at(progress.busiest).entry.path;
        ProgressEvent event;
        event.current = std::min(finishedFiles + 1, total);
        event.total = total;
        event.fileName = shownFile;
        event.received = progress.received;
        event.expected = expected < 0 ? -1 : expected + progress.expectedChange;
        m_sink.progress(event);
    };
    return FileTransfers(&m_stop, m_limits).run(next, done, watch);
}

namespace {

// The programs to name on the page: the host first, each name once, at most a few.
QStringList namesOf(const std::vector<qtos::Holder> &holders)
{
    QStringList names;
    for (const qtos::Holder &holder : holders) {
        if (!names.contains(holder.name))
            names.append(holder.name);
    }
    const int shown = 4;
    if (names.size() > shown) {
        const int more = names.size() - (shown - 1);
        names = names.mid(0, shown - 1);
        names.append(QStringLiteral("+%1").arg(more));
    }
    return names;
}

std::vector<os::ProcessId> pidsOf(const std::vector<qtos::Holder> &holders)
{
    std::vector<os::ProcessId> pids;
    for (const qtos::Holder &holder : holders)
        pids.push_back(holder.pid);
    return pids;
}

} // namespace

std::vector<qtos::Holder> UpdatePass::holders() const
{
    return holdersOf(m_plan, m_host.program(), m_closing.beyondTheHost);
}

// A program that runs on beside its replaced files misbehaves, and until its last process is gone
// Windows keeps its images mapped and will not let them be replaced: the host, and every program
// that runs or maps a file the release replaces or removes, is closed first.
bool UpdatePass::closePrograms()
{
    if (stopped())
        return false;
    const std::vector<qtos::Holder> found = holders();
    if (found.empty())
        return true;
    const QStringList names = namesOf(found);
    if (!m_sink.agrees(PassSink::Question::CloseToInstall, names))
        return false;
    announce(ProgressEvent::AwaitingHost);
    std::vector<os::ProcessId> hostPids, otherPids;
    for (const qtos::Holder &holder : found)
        (holder.runsHost ? hostPids : otherPids).push_back(holder.pid);
    m_host.askToEnd(hostPids);
    qtos::askToEnd(otherPids);
    const auto waitFor = [this](const std::vector<os::ProcessId> &pids,
                                std::chrono::milliseconds limit) {
        return os::waitForExits(pids, m_stop, std::chrono::steady_clock::now() + limit);
    };
    const std::vector<os::ProcessId> left = waitFor(pidsOf(found), m_closing.wait);
    if (left.empty())
        return !stopped();
    std::vector<qtos::Holder> staying;
    for (const qtos::Holder &holder : found) {
        if (std::find(left.begin(), left.end(), holder.pid) != left.end())
            staying.push_back(holder);
    }
    if (stopped() || !m_sink.agrees(PassSink::Question::EndAtOnce, namesOf(staying)))
        return false;
    qtos::endAtOnce(left);
    waitFor(left, std::chrono::seconds(5));
    return !stopped();
}

PassOutcome UpdatePass::commit()
{
    announce(ProgressEvent::Installing);
    const Installation &installation = *m_plan.installation;
    const CommitResult committed = m_staged->commit();
    switch (committed.outcome) {
    case CommitOutcome::Installed:
        break;
    case CommitOutcome::RolledBack:
        fail(QStringLiteral("installing the downloaded files into %1 failed (%2); the files "
                            "already replaced were put back")
                 .arg(installation.path(), committed.problem));
        return PassOutcome::NotInstalled;
    case CommitOutcome::Interrupted:
        fail(QStringLiteral("installing the downloaded files into %1 could not be finished (%2); "
                            "the next start of the updater finishes or undoes it")
                 .arg(installation.path(), committed.problem));
        return PassOutcome::Interrupted;
    }
    // The stamp each file had, on the descriptor it was moved by, right after its move (which
    // moves the change time): the very file that was verified. Should the name lead to another
    // file by now, its stamp differs, and the next check reads it.
    const std::map<QString, os::FileStamp> &stamps = m_staged->installedStamps();
    for (const Verified &file : m_verified) {
        const auto stamp = stamps.find(file.relative);
        if (stamp != stamps.end())
            m_result.installedFiles.push_back({file.manifestPath, stamp->second, file.md5});
    }
    m_result.installed = int(m_verified.size()) - m_staged->keptOut();
    m_result.removed = m_staged->removedFiles();
    return PassOutcome::Installed;
}
