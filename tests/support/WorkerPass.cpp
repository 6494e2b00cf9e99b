/*
 * Runs a FileUpdater pass to its end and keeps the signals it sends. served puts bodies under
 * /files, so a pass over its entries needs that address as webPath. PassWatch is for tests that
 * start the updater themselves.
 */
#include "WorkerPass.h"

#include "TestFiles.h"
#include "Wait.h"

#include "update/install/FileUpdater.h"

#include <QCoreApplication>

Pass runPass(const UpdateList &list, const QString &webPath, const QString &outPath,
             const QString &host)
{
    Pass pass;
    FileUpdater updater(list, webPath, outPath, nullptr);
    updater.setHostProgram(host);
    QObject::connect(&updater, &FileUpdater::progressUpdated,
                     [&](int current, int total, const QString &name) {
                         if (!pass.results.isEmpty())
                             pass.resultBeforeLastProgress = true;
                         pass.progress.append({current, total, name});
                     });
    QObject::connect(&updater, &FileUpdater::finished, [&](bool ok) { pass.results.append(ok); });
    updater.start();
    // If 60 s pass without a result, results stays empty and both ok() and failed() are false.
    waitFor([&] { return !pass.results.isEmpty(); }, 60000);
    // The worker is gone once joined, and what it left queued is delivered now: nothing that
    // arrives later can come from it.
    updater.finish();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return pass;
}

UpdateEntry served(TestServer &server, const QString &path, const QByteArray &body)
{
    server.serve("/files/" + path.toStdString(), body);
    return {path, md5Of(body)};
}

PassWatch::PassWatch(FileUpdater &updater)
{
    // With the watch as context, the connection ends when it is destroyed, so the lambda cannot
    // write to a dead object.
    connect(&updater, &FileUpdater::finished, this, [this](bool ok) { results.append(ok); });
    connect(&updater, &FileUpdater::stageProgress, this, [this](int stage, qint64, qint64) {
        // Once set it stays set, whatever stage follows.
        awaitingHost = awaitingHost || stage == ProgressEvent::AwaitingHost;
    });
}
