#include "update/install/FileUpdater.h"

#include "platform/OpenFile.h"
#include "platform/qt/Paths.h"
#include "update/base/Diagnostics.h"
#include "update/base/DigestText.h"
#include "update/base/Installation.h"
#include "update/check/CheckCache.h"
#include "update/install/InstallMode.h"
#include "update/install/PassPreflight.h"
#include "update/install/StagedFiles.h"
#include "update/manifest/FileUrl.h"
#include "update/manifest/LinkContainment.h"
#include "update/net/FileTransfers.h"

#include <QDir>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>

namespace {

// Two spellings of one local path ("dir/./host" and "dir/host").
bool sameFile(const QString &a, const QString &b)
{
    return QDir::cleanPath(a) == QDir::cleanPath(b);
}

// The smaller forms worth trying for a stale file, best first: a patch from exactly the installed
// bytes, then a compressed copy; the whole file comes after them.
QList<EncodedSource> encodedSources(const PlannedFile &file, const QString &webPath,
                                    const Installation &installation)
{
    const QString localMd5 = file.localMd5.isEmpty() ? QString() : digestText(file.localMd5);
    QList<EncodedSource> sources;
    for (const EncodedForm::Kind kind : {EncodedForm::Patch, EncodedForm::Compressed}) {
        for (const EncodedForm &form : file.entry.forms) {
            if (form.kind != kind)
                continue;
            const bool patch = kind == EncodedForm::Patch;
            if (patch && (localMd5.isEmpty() || localMd5 == QLatin1String(emptyFileMd5) ||
                          form.baseMd5 != localMd5))
                continue;
            EncodedSource source;
            source.url = fileUrl(webPath, form.href);
            source.size = form.size;
            source.sha256 = form.sha256;
            if (patch) {
                const int slash = file.relative.lastIndexOf(QLatin1Char('/'));
                source.basePath = file.localPathIn(installation);
                source.baseFolder =
                    installation.folder(slash < 0 ? QString() : file.relative.left(slash));
                source.baseName = qtos::nativePath(file.relative.mid(slash + 1));
                source.baseSize = file.localSize;
                source.baseMd5 = form.baseMd5;
            }
            sources.append(source);
        }
    }
    return sources;
}

} // namespace

FileUpdater::FileUpdater(const UpdateList &files, const QString &webPath, const QString &outPath,
                         QObject *parent)
    : FileUpdater(planFor(files, webPath, outPath), parent)
{}

FileUpdater::FileUpdater(const UpdatePlan &plan, QObject *parent)
    : QObject(parent), m_plan(plan), m_timer(new QTimer(this)),
      m_resultWake(std::make_unique<qtos::ThreadWake>([this] { poll(); }))
{
    m_host.setPath(plan.hostPath, plan.installation->canonicalPath());
    connect(m_timer, &QTimer::timeout, this, [this] { poll(); });
    // The progress, twenty times a second; the end comes through the wake, the moment it is
    // queued (the person waits for it).
    m_timer->start(50);
}

FileUpdater::~FileUpdater()
{
    finish();
    delete m_timer;
}

void FileUpdater::finish()
{
    m_stop.exchange(true);
    if (m_thread.joinable())
        m_thread.join();
}

void FileUpdater::start()
{
    if (m_started)
        return;
    m_started = true;
    if (m_plan.isEmpty()) {
        m_results.push(true);
        m_resultWake->wake();
        return;
    }
    m_stop.exchange(false);
    m_thread = std::thread(&FileUpdater::run, this);
}

void FileUpdater::setHostProgram(const QString &fileName)
{
    m_plan.hostPath = hostPathFor(outPath(), fileName);
    m_host.setPath(m_plan.hostPath, m_plan.installation->canonicalPath());
}

QString FileUpdater::outPath() const
{
    return m_plan.installation->path();
}

void FileUpdater::run()
{
    m_outcome = runPass();
    m_results.push(m_outcome == PassOutcome::Installed);
    m_resultWake->wake();
}

void FileUpdater::fail(const QString &line)
{
    reportProblem(line);
    if (m_failure.isEmpty())
        m_failure = line;
}

bool FileUpdater::failFile(const UpdateEntry &entry, const QString &why)
{
    fail(QStringLiteral("%1 failed: %2").arg(entry.path, why));
    return false;
}

PassOutcome FileUpdater::runPass()
{
    const Installation &installation = *m_plan.installation;
    const QVector<PlannedFile> &files = m_plan.files;
    QList<BoundFile> bound;
    for (const PlannedFile &file : files)
        bound.append({file.relative, file.entry.size});
    // The folders that lose files must take a new name too: their files are moved aside first.
    for (const PlannedFile &removal : m_plan.removals)
        bound.append({removal.relative, 0});
    // A pass that cannot succeed, and is known to, ends nothing: the person keeps their program.
    if (const Result<> ready = preflight(installation, bound); !ready) {
        fail(ready.problem());
        return PassOutcome::NotInstalled;
    }
    if (m_stop.load())
        return PassOutcome::NotInstalled;
    // The host must let go of its files before they are replaced: this installation's host, not
    // every program of its name.
    m_host.end();

    // Its staged files, the folders it made and its journal are gone before the result is visible
    // to the window.
    StagedFiles staged(installation, files);
    for (const PlannedFile &removal : m_plan.removals)
        staged.remove(removal);
    const QString hostPath = m_host.path();
    std::vector<Verified> verified;
    if (const Result<> begun = staged.begin(); !begun) {
        fail(QStringLiteral("cannot write the journal %1: %2")
                 .arg(journalPath(installation), begun.problem()));
        return PassOutcome::NotInstalled;
    }

    // The files in flight, each open from its creation until it is verified and given its
    // permissions: nothing is done to a staged file through its name.
    std::map<int, std::unique_ptr<os::OpenFile>> open;
    const int plainMode = os::plainCreateMode();
    std::map<int, QString> stagedPaths;
    const int total = files.size();
    // The bytes to fetch, as far as the forms first chosen tell; a fallback changes them.
    qint64 expected = 0;
    std::vector<QList<EncodedSource>> sources;
    for (const PlannedFile &file : files) {
        sources.push_back(encodedSources(file, m_plan.webPath, installation));
        const qint64 first =
            sources.back().isEmpty() ? file.entry.size : sources.back().first().size;
        expected = first < 0 || expected < 0 ? -1 : expected + first;
    }
    int taken = 0, finishedFiles = 0;
    const auto next = [&](FileRequest &request) {
        if (taken == total)
            return FileTransfers::Offer::NoneLeft;
        const int i = taken++;
        const PlannedFile &file = files.at(i);
        QString refusal = file.refused;
        // Looked at again since the check: a link may have been put on the way meanwhile.
        if (refusal.isEmpty() && LinkContainment(installation.path()).leadsOutside(file.entry.path))
            refusal = QStringLiteral("a link on its way leads out of the installation directory");
        if (!refusal.isEmpty()) {
            failFile(file.entry, refusal);
            return FileTransfers::Offer::EndPass;
        }
        auto out = std::make_unique<os::OpenFile>();
        const Result<QString> stagedPath = staged.stage(file, *out);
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
        request.md5 = file.entry.md5;
        request.sha256 = file.entry.sha256;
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
            return m_stop.load() ? false : failFile(file.entry, arrived.problem());
        const QString &stagedPath = stagedPaths[i];
        // Created for its owner alone, the file gets its own bits only now that it is verified.
        const int mode = installMode(
            file.entry.mode, staged.replacedMode(file), plainMode, os::beginsAsProgram(*out),
            !hostPath.isEmpty() && sameFile(file.localPathIn(installation), hostPath));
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
        verified.push_back({file.entry.path, file.relative, arrived->md5});
        ++finishedFiles;
        return true;
    };
    QString shownFile;
    const auto watch = [&](const FileTransfers::Progress &progress) {
        if (progress.busiest >= 0)
            shownFile = files.at(progress.busiest).entry.path;
        ProgressEvent event;
        event.current = std::min(finishedFiles + 1, total);
        event.total = total;
        event.fileName = shownFile;
        event.received = progress.received;
        event.expected = expected < 0 ? -1 : expected + progress.expectedChange;
        m_progress.push(event);
    };
    if (!FileTransfers(&m_stop, m_limits).run(next, done, watch))
        return PassOutcome::NotInstalled;
    ProgressEvent stage;
    stage.stage = ProgressEvent::AwaitingHost;
    stage.total = total;
    m_progress.push(stage);
    m_host.waitUntilGone(m_stop, std::chrono::seconds(10));
    if (m_stop.load())
        return PassOutcome::NotInstalled;
    stage.stage = ProgressEvent::Installing;
    m_progress.push(stage);
    const CommitResult committed = staged.commit();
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
    rememberInstalled(verified, staged.installedStamps());
    m_installed = int(verified.size()) - staged.keptOut();
    m_removed = staged.removedFiles();
    return PassOutcome::Installed;
}

void FileUpdater::rememberInstalled(const std::vector<Verified> &files,
                                    const std::map<QString, os::FileStamp> &installed)
{
    // The stamp each file had, on the descriptor it was moved by, right after its move (which
    // moves the change time): the very file that was verified. Should the name lead to another
    // file by now, its stamp differs, and the next check reads it.
    const qint64 now = os::currentTimeNs();
    CheckCache cache(*m_plan.installation, m_plan.cacheDir);
    for (const Verified &file : files) {
        const auto stamp = installed.find(file.relative);
        if (stamp != installed.end())
            cache.record(file.manifestPath, stamp->second, QByteArray::fromHex(file.md5.toLatin1()),
                         now);
    }
    (void)cache.save();
}

void FileUpdater::poll()
{
    ProgressEvent event;
    while (m_progress.tryPop(event)) {
        // The file and its count only when they change: the bytes change at every event.
        if (event.stage == ProgressEvent::Transferring && !event.fileName.isEmpty() &&
            (event.current != m_shown.current || event.total != m_shown.total ||
             event.fileName != m_shown.fileName))
            emit progressUpdated(event.current, event.total, event.fileName);
        m_shown = event;
        emit stageProgress(int(event.stage), event.received, event.expected);
    }
    bool success = false;
    if (m_results.tryPop(success)) {
        m_timer->stop();
        emit finished(success);
    }
}
