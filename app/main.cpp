#include "app/BuiltInKeys.h"
#include "app/InstallWaiter.h"
#include "app/LaunchOptions.h"
#include "app/ToolkitOptions.h"
#include "app/WindowModule.h"
#include "platform/files/InstallLock.h"
#include "platform/process/OsProcess.h"
#include "platform/process/OwnEnvironment.h"
#include "platform/qt/Paths.h"
#include "platform/system/CommandLine.h"
#include "platform/system/ParentConsole.h"
#include "platform/system/StandardError.h"
#include "platform/system/WindowSystem.h"
#include "update/base/Diagnostics.h"
#include "update/base/Installation.h"
#include "update/base/ReservedName.h"
#include "update/base/RunLog.h"
#include "update/check/SkippedRelease.h"
#include "update/check/UpdateChecker.h"
#include "update/install/KeptFiles.h"
#include "update/install/Recovery.h"
#include "update/install/WaitingUpdate.h"
#include "update/net/CurlGlobal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <clocale>
#include <cstdio>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

void reportBadArguments()
{
    reportProblem(QStringLiteral(
        "bad arguments: exactly four key:value arguments, each key once and no value empty"));
    reportProblem(QStringLiteral(
        "usage: updater WebXmlPath:MANIFEST_URL WebPath:BASE_URL "
        "OutPath:INSTALL_DIR ReStart:HOST_EXECUTABLE (version " UPDATER_VERSION ")"));
}

// What a person who runs the program by hand needs to start it as a host does.
int printHelp()
{
    os::useParentConsole();
    std::fputs(
        "usage: updater WebXmlPath:MANIFEST_URL WebPath:BASE_URL OutPath:INSTALL_DIR "
        "ReStart:HOST_EXECUTABLE\n"
        "       updater --version | --help\n"
        "\n"
        "Fetches the manifest at MANIFEST_URL, compares INSTALL_DIR with the files it lists and\n"
        "exits 0 when they all match. Otherwise a window lists the files to update; on\n"
        "confirmation the files are fetched from BASE_URL and checked while the host\n"
        "(HOST_EXECUTABLE in INSTALL_DIR) runs on; then, as the person agrees, the host is asked\n"
        "to end, the files are installed all at once, and the host started again.\n"
        "\n"
        "Exit codes: 0 up to date, or the window was shown and left; 1 bad arguments, no\n"
        "display, a manifest that cannot be fetched or read, a refused signature, or another\n"
        "updater working on INSTALL_DIR. The last line on standard error says how the run\n"
        "ended: \"updater: outcome: WORD\", WORD one of up-to-date, rolling-out, skipped,\n"
        "declined, installed, install-on-exit, failed, interrupted.\n"
        "\n"
        "--version prints the version and the publisher keys this build trusts. See updater(1).\n",
        stdout);
    std::fflush(stdout);
    return 0;
}

// Which build this is, for a publisher in the middle of a key rotation: the version and the keys
// it trusts, as minisign shows their ids.
int printVersion()
{
    os::useParentConsole();
    QStringList keys;
    for (const PublicKey &key : builtInPublicKeys())
        keys.append(keyIdText(key.keyId));
    std::printf("updater %s\ntrusted keys: %s\n", UPDATER_VERSION,
                keys.isEmpty() ? "none (unsigned manifests are read)"
                               : keys.join(QStringLiteral(", ")).toLatin1().constData());
    if (!builtInAppId().isEmpty())
        std::printf("application: %s\n", builtInAppId().constData());
    if (builtInRequiresExpiry() && !keys.isEmpty())
        std::printf("signatures must name an expiry (expires:N)\n");
    std::fflush(stdout);
    return 0;
}

// Without a window system the toolkit would abort the process as the application object is made;
// the person running the updater gets a reason instead (bad arguments first, as always). Fails
// naming what is missing, once its line is told.
Result<> windowSystemAnswers(const ToolkitOptions &toolkit)
{
    const QString platform = !toolkit.platform.isEmpty()
                                 ? toolkit.platform
                                 : QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM"));
    if (os::windowSystemReachable(platform.toStdString(), toolkit.display.toStdString()))
        return Result<>::success();
    if (!parseLaunchOptions(toolkit.arguments)) {
        reportBadArguments();
        return Result<>::failure(QStringLiteral("bad arguments"));
    }
    const QString display =
        !toolkit.display.isEmpty() ? toolkit.display : QString::fromLocal8Bit(qgetenv("DISPLAY"));
    reportProblem(
        QStringLiteral("no display is available: the window system (platform %1, display \"%2\") "
                       "cannot be reached; set DISPLAY, or choose another platform with -platform "
                       "or QT_QPA_PLATFORM")
            .arg(platform.isEmpty() ? QStringLiteral("xcb") : platform, display));
    return Result<>::failure(QStringLiteral("no display"));
}

// Ends a run before any window that failed at step: its outcome told, the exit code back.
int failRun(const QString &step)
{
    endRunWith({QStringLiteral("failed"), step, QStringLiteral("failed (%1)").arg(step)});
    return 1;
}

} // namespace

// Exit codes: 1 for bad arguments or an unusable manifest, 0 when every file is up to date,
// otherwise the result of the update window's event loop (0 on every way out it offers).
int main(int argc, char **argv)
{
    // Before anything can write: a host that read the diagnostics and was ended at the
    // confirmation must not take the updater down with its pipe.
    os::ignoreBrokenPipes();
#if defined(__GLIBC__)
    // A check of many files builds its maps in many small steps: the heap grows and is trimmed
    // 16 MiB at a time instead of 128 KiB, which spares a sixth of the page faults and about 6 %
    // of a warm check of 20,000 files. Untouched pages of the pad cost no memory.
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
    // And its chunks are merged with their neighbours as they are freed. Held back in the
    // allocator's fast lists, the 400,000 chunks of a 200,000-file manifest were all merged in one
    // walk the first time anything large was asked for: 50 ms in the first step of the window.
    mallopt(M_MXFAST, 0);
#endif
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        return printVersion();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
        return printHelp();
#ifndef _WIN32
    // What the toolkit's application object would do first: the system's messages and the
    // names' bytes in the person's locale.
    std::setlocale(LC_ALL, "");
#endif
    // The toolkit is made only for a window: a run that finds everything up to date loads no
    // platform plugin and no fonts, and ends in a few milliseconds.
    QStringList commandLine;
    for (const os::NativeString &argument : os::commandLine(argc, argv))
        commandLine.append(qtos::fromNativeText(argument));
    ToolkitOptions toolkit = readToolkitOptions(commandLine);
    openRunLog(toolkit.arguments);
    // Started by a window the person left while the programs ran: it installs once they exit.
    const bool waiter = toolkit.arguments.value(1) == QLatin1String(waiterFlag);
    if (waiter)
        toolkit.arguments.removeAt(1);
    // The window draws with the raster engine. Without this, Qt's X11 plugin loads the system's
    // OpenGL driver when the window is shown: over 50 MiB for nothing, and the driver's own leaks.
    os::setForOwnProcess("QT_XCB_GL_INTEGRATION", "none");
    if (const Result<> answers = waiter ? Result<>::success() : windowSystemAnswers(toolkit);
        !answers)
        return failRun(answers.problem());
    const CurlGlobal curl;
    // Per-user state goes under this name, whatever the executable is called.
    QCoreApplication::setApplicationName(QStringLiteral("updater"));

    const std::optional<LaunchOptions> options = parseLaunchOptions(toolkit.arguments);
    if (!options) {
        reportBadArguments();
        return failRun(QStringLiteral("bad arguments"));
    }
    const QString webXmlPath = options->value(QStringLiteral("WebXmlPath"));
    const QString webPath = options->value(QStringLiteral("WebPath"));
    const QString outPath = options->value(QStringLiteral("OutPath"));
    const QString reStart = options->value(QStringLiteral("ReStart"));

    // Relative to the working directory. A failure shows up as every listed file missing.
    QDir().mkpath(outPath);
    // Opened once: the lock, the recovery, the check and the pass all act through this one
    // folder.
    const auto installation = std::make_shared<const Installation>(outPath);
    bool heldBack = false;
    const auto checkedPlan = [&]() -> std::optional<UpdatePlan> {
        UpdateChecker checker(webXmlPath, installation, builtInPublicKeys());
        checker.setRequiredAppId(builtInAppId());
        checker.setRequireExpiry(builtInRequiresExpiry());
        checker.setHostName(reStart);
        const Result<> checked = checker.check();
        for (const QString &note : checker.notes())
            reportProblem(note);
        if (!checked) {
            reportProblem(checked.problem());
            return std::nullopt;
        }
        heldBack = checker.heldBack();
        UpdatePlan plan = checker.plan();
        plan.webPath = webPath;
        // What a stopped pass kept waits only for the bytes this manifest asks for.
        sweepKeptFiles(*installation, plan);
        return plan;
    };
    if (waiter) {
        const QCoreApplication application(argc, argv);
        return waitThenInstall(installation, checkedPlan);
    }
    // Two updaters on one installation would stage, commit and restore over each other.
    const os::InstallLock lock(installation->top(), qtos::nativePath(QLatin1String(lockFileName)));
    if (installation->isOpen() && !lock.held()) {
        // A waiter holds it until the programs it waits for have exited: nothing failed.
        if (WaitingUpdate(*installation).waits()) {
            reportProblem(QStringLiteral("an update of %1 waits for its programs to exit, and "
                                         "installs once they have")
                              .arg(outPath));
            endRunWith({QStringLiteral("install-on-exit"), QStringLiteral("waiting"),
                        QStringLiteral("an update waits for its programs to exit")});
            return 0;
        }
        reportProblem(QStringLiteral("another updater is working on ") + outPath);
        return failRun(QStringLiteral("another updater is working on it"));
    }

    // A pass that was ended early (a kill, a power cut) is finished before anything is compared.
    if (const Result<> recovered = recoverInstallation(*installation); !recovered) {
        reportProblem(recovered.problem());
        return failRun(QStringLiteral("an earlier update cannot be finished"));
    }

    const std::optional<UpdatePlan> checked = checkedPlan();
    if (!checked)
        return failRun(QStringLiteral("the check"));
    if (checked->isEmpty()) {
        // A release that waits for this installation's turn, or is held back from all, offers
        // nothing yet: the host hears which.
        endRunWith(heldBack ? RunOutcome{QStringLiteral("rolling-out"), QString(),
                                         QStringLiteral("up to date (a release is rolling out)")}
                            : RunOutcome{QStringLiteral("up-to-date"), QString(),
                                         QStringLiteral("up to date")});
        return 0;
    }
    const UpdatePlan &plan = *checked;
    // A release the person chose to skip here is not offered again, until another is published.
    if (SkippedRelease(*installation).skips(plan.version, plan.manifestSha256)) {
        endRunWith(
            {QStringLiteral("skipped"), plan.version,
             QStringLiteral("version %1 not offered: the person skipped it").arg(plan.version)});
        return 0;
    }
    // Left with every file verified while the programs run, the window hands the install to a
    // waiter of its own.
    const auto startWaiter = [&] {
        std::vector<os::NativeString> arguments{qtos::nativeText(QLatin1String(waiterFlag))};
        for (const QString &key : {QStringLiteral("WebXmlPath"), QStringLiteral("WebPath"),
                                   QStringLiteral("OutPath"), QStringLiteral("ReStart")})
            arguments.push_back(qtos::nativeText(key + QLatin1Char(':') + options->value(key)));
        const os::Status started =
            os::startProgram(qtos::nativePath(QCoreApplication::applicationFilePath()), arguments);
        if (!started)
            reportProblem(QStringLiteral("cannot start the wait for the programs to exit: ") +
                          QString::fromStdString(started.text()));
        return bool(started);
    };
    // The window's run makes the toolkit, which takes its own options (-platform, -reverse, ...) as
    // readToolkitOptions did. The window, and with it the worker thread, is gone before libcurl is
    // released.
    const Result<int> shown = runWindowModule(argc, argv, plan, startWaiter);
    if (!shown) {
        reportProblem(shown.problem());
        return failRun(QStringLiteral("the window"));
    }
    return shown.value();
}
