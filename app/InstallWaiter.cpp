#include "app/InstallWaiter.h"

#include "platform/files/InstallLock.h"
#include "platform/process/OsProcess.h"
#include "platform/qt/Paths.h"
#include "platform/system/EndSignal.h"
#include "update/base/Diagnostics.h"
#include "update/base/Installation.h"
#include "update/base/ReservedName.h"
#include "update/base/RunLog.h"
#include "update/check/PassMemory.h"
#include "update/install/FileUpdater.h"
#include "update/install/Holders.h"
#include "update/install/Recovery.h"
#include "update/install/WaitingUpdate.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// The window's process lets the lock go as it exits, a moment after it started the waiter.
std::unique_ptr<os::InstallLock> lockOf(const Installation &installation,
                                        const std::atomic<bool> &ended)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto lock = std::make_unique<os::InstallLock>(
            installation.top(), qtos::nativePath(QLatin1String(lockFileName)));
        if (lock->held() || ended || std::chrono::steady_clock::now() > deadline)
            return lock;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

enum class Installed { Yes, No, Held, Interrupted };

// One pass that closes nothing: a holder that turned up since the look before it ends it (Held).
Installed installNow(const UpdatePlan &plan)
{
    FileUpdater updater(plan, nullptr);
    updater.setAsking(true);
    updater.setRemember(
        [&plan](const std::vector<InstalledFile> &files) { rememberInstalled(plan, files); });
    bool held = false;
    QObject::connect(&updater, &FileUpdater::questionAsked, [&](int, const QStringList &) {
        held = true;
        updater.answer(false);
    });
    QObject::connect(&updater, &FileUpdater::finished, [](bool) { QCoreApplication::quit(); });
    updater.start();
    QCoreApplication::exec();
    updater.finish();
    switch (updater.outcome()) {
    case PassOutcome::Installed:
        return Installed::Yes;
    case PassOutcome::Interrupted:
        return Installed::Interrupted;
    case PassOutcome::NotInstalled:
        break;
    }
    return held ? Installed::Held : Installed::No;
}

} // namespace

int waitThenInstall(const std::shared_ptr<const Installation> &installation,
                    const std::function<std::optional<UpdatePlan>()> &check)
{
    std::atomic<bool> ended{false};
    const os::EndSignal endSignal(ended);
    const std::unique_ptr<os::InstallLock> lock = lockOf(*installation, ended);
    if (!lock->held()) {
        reportProblem(QStringLiteral("another updater is working on ") + installation->path());
        endRunWith({QStringLiteral("failed"), QStringLiteral("another updater is working on it"),
                    QStringLiteral("failed (another updater is working on it)")});
        return 1;
    }
    const WaitingUpdate waiting(*installation);
    (void)waiting.begin(); // a start meanwhile then fails on the lock instead
    const auto end = [&](const RunOutcome &outcome, int code) {
        waiting.end();
        endRunWith(outcome);
        return code;
    };
    const RunOutcome left{QStringLiteral("declined"), QStringLiteral("the session ended"),
                          QStringLiteral("waited for the programs to exit; the session ended "
                                         "first, nothing installed")};
    for (;;) {
        if (!recoverInstallation(*installation))
            return end({QStringLiteral("failed"),
                        QStringLiteral("an earlier update cannot be "
                                       "finished"),
                        QStringLiteral("failed (an earlier update cannot be finished)")},
                       1);
        std::optional<UpdatePlan> plan = check();
        if (!plan)
            return end({QStringLiteral("failed"), QStringLiteral("the check"),
                        QStringLiteral("failed (the check)")},
                       1);
        if (plan->isEmpty())
            return end({QStringLiteral("up-to-date"), QString(), QStringLiteral("up to date")}, 0);
        HostProgram host;
        host.setPath(plan->hostPath, installation->canonicalPath());
        const std::vector<qtos::Holder> holders = holdersOf(*plan, host.program(), true);
        if (!holders.empty()) {
            std::vector<os::ProcessId> pids;
            for (const qtos::Holder &holder : holders)
                pids.push_back(holder.pid);
            if (!os::waitForExits(pids, ended).empty())
                return end(left, 0);
            continue; // another may have started meanwhile, or the release changed
        }
        if (ended)
            return end(left, 0);
        switch (installNow(*plan)) {
        case Installed::Yes:
            return end({QStringLiteral("installed"), QString(),
                        QStringLiteral("installed once the programs had exited")},
                       0);
        case Installed::Held:
            continue;
        case Installed::Interrupted:
            return end({QStringLiteral("interrupted"),
                        QStringLiteral("the next start finishes or undoes the update"),
                        QStringLiteral("failed, the next start finishes or undoes the update")},
                       3);
        case Installed::No:
            return end({QStringLiteral("failed"), QStringLiteral("nothing changed"),
                        QStringLiteral("failed, nothing changed")},
                       1);
        }
    }
}
