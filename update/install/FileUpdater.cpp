/*
 * Runs one update pass on a worker thread and brings its reports back to the thread of the object.
 * The worker only pushes progress, questions and its result into queues; poll, called by a timer
 * and by the wake, empties them and emits the signals. A question blocks the worker until answer
 * or finish notifies it.
 */
#include "update/install/FileUpdater.h"

#include "update/base/Diagnostics.h"
#include "update/base/Installation.h"

#include <QTimer>

#include <memory>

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
    // The worker uses this object's members, so it must be joined before they go.
    finish();
    delete m_timer;
}

void FileUpdater::finish()
{
    {
        // The stop is set under the lock so that it cannot fall between the worker's test of its
        // wait condition and its going to sleep; the notification would then be lost and the join
        // below would hang.
        const std::lock_guard<std::mutex> lock(m_answerLock);
        m_stop.exchange(true);
    }
    m_answerGiven.notify_all();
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
    setHost(m_plan, fileName);
    m_host.setPath(m_plan.hostPath, m_plan.installation->canonicalPath());
}

void FileUpdater::run()
{
    Reports reports(*this);
    m_result = UpdatePass(m_plan, m_host, m_stop, m_limits, reports, m_closing).run();
    if (m_result.outcome == PassOutcome::Installed && m_remember)
        m_remember(m_result.installedFiles);
    // Queued last: m_result is complete and the installed files are handed over before poll can
    // see the end.
    m_results.push(m_result.outcome == PassOutcome::Installed);
    m_resultWake->wake();
}

void FileUpdater::Reports::problem(const QString &line)
{
    reportProblem(line);
}

bool FileUpdater::Reports::agrees(Question question, const QStringList &programs)
{
    FileUpdater &updater = m_updater;
    if (!updater.m_asking)
        return !updater.m_stop.load();
    std::unique_lock<std::mutex> lock(updater.m_answerLock);
    // An answer left from before must not settle this question. The wait below releases the lock,
    // so answer and finish can take it.
    updater.m_answer.reset();
    updater.m_questions.push({question, programs});
    updater.m_resultWake->wake();
    updater.m_answerGiven.wait(
        lock, [&] { return updater.m_answer.has_value() || updater.m_stop.load(); });
    // A stop outweighs a yes that came with it.
    return !updater.m_stop.load() && updater.m_answer.value_or(false);
}

void FileUpdater::answer(bool agreed)
{
    {
        const std::lock_guard<std::mutex> lock(m_answerLock);
        m_answer = agreed;
    }
    m_answerGiven.notify_all();
}

void FileUpdater::poll()
{
    ProgressEvent event;
    // With file 3 of 10 in transfer, further chunks emit only stageProgress; progressUpdated comes
    // again when the file name, its number or the total changes.
    while (m_progress.tryPop(event)) {
        // The file and its count only when they change: the bytes change at every event.
        if (event.stage == ProgressEvent::Transferring && !event.fileName.isEmpty() &&
            (event.current != m_shown.current || event.total != m_shown.total ||
             event.fileName != m_shown.fileName))
            emit progressUpdated(event.current, event.total, event.fileName);
        m_shown = event;
        emit stageProgress(int(event.stage), event.received, event.expected);
    }
    Asked asked;
    while (m_questions.tryPop(asked))
        emit questionAsked(int(asked.question), asked.programs);
    bool success = false;
    if (m_results.tryPop(success)) {
        m_timer->stop();
        emit finished(success);
    }
}
