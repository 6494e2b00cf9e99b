// Runs one download pass of the real worker, as the window does after confirmation, and exits
// with 0 when it succeeded, 1 when it failed and changed nothing, 3 when it left a journal for the
// next start (the host must not be started then). For the fault tests (which end it at random
// moments or limit its file size) and the download benchmark.
//   pass_runner [--only-the-host] [--host NAME] [--stall-seconds N] WEB_PATH OUT_PATH LIST_FILE
//   pass_runner --recover OUT_PATH
//   pass_runner --check WEB_PATH OUT_PATH MANIFEST_URL
// LIST_FILE holds one line per file: md5, sha256, size, mode (octal) and path, separated by tabs,
// "-" for an attribute not listed. Prints the pass's duration in milliseconds. Like
// the updater, it first finishes a pass that was ended early; with --recover it does only that,
// and exits with 0 when the installation is whole. With --check the list is what the real check
// of the manifest finds stale, with every attribute and encoded form the manifest gives. With
// --host the pass closes the host NAME of OUT_PATH, and every program that holds a file the pass
// replaces, once every file is verified, as if the person agreed; with --only-the-host no other
// program is looked for. With --stall-seconds an attempt
// stalls after N seconds without bytes (not 30) and the first retry waits a tenth of a second (not
// one), so that a test of a server that stalls every attempt does not wait minutes. SIGTERM stops
// the pass as the window's 退出 does, and the runner exits with 1.
#include "platform/qt/EndRequest.h"
#include "update/base/Installation.h"
#include "update/check/PassMemory.h"
#include "update/check/UpdateChecker.h"
#include "update/install/FileUpdater.h"
#include "update/install/Recovery.h"
#include "update/net/CurlGlobal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    const CurlGlobal curl;
    int result = 2;
    {
        QCoreApplication application(argc, argv);
        // The updater's own name, so the pass shares the updater's per-user cache.
        QCoreApplication::setApplicationName(QStringLiteral("updater"));
        QStringList args = application.arguments();
        // The traced runs count and fail every system call of a pass; the look at every
        // process's mappings, whose own failures only leave a program unnamed, would add hundreds.
        ClosingRules closing;
        if (args.size() > 1 && args.at(1) == QLatin1String("--only-the-host")) {
            closing.beyondTheHost = false;
            args.removeAt(1);
        }
        QString host;
        if (args.size() > 2 && args.at(1) == QLatin1String("--host")) {
            host = args.at(2);
            args.erase(args.begin() + 1, args.begin() + 3);
        }
        TransferLimits limits;
        if (args.size() > 2 && args.at(1) == QLatin1String("--stall-seconds")) {
            limits.stallSeconds = args.at(2).toInt();
            limits.firstRetryMs = 100;
            args.erase(args.begin() + 1, args.begin() + 3);
        }
        if (args.size() == 3 && args.at(1) == QLatin1String("--recover")) {
            const Result<> recovered = recoverInstallation(Installation(args.at(2)));
            if (!recovered)
                std::fprintf(stderr, "updater: %s\n", qPrintable(recovered.problem()));
            return recovered ? 0 : 1;
        }
        const bool check = args.size() == 5 && args.at(1) == QLatin1String("--check");
        const QString webPath = args.value(check ? 2 : 1), outPath = args.value(check ? 3 : 2);
        if (!check && args.size() != 4)
            return 2;
        const auto installation = std::make_shared<const Installation>(outPath);
        if (!recoverInstallation(*installation))
            return 1;
        UpdatePlan plan;
        if (check) {
            UpdateChecker checker(args.at(4), installation);
            checker.setHostName(host);
            const bool checked = bool(checker.check());
            for (const QString &note : checker.notes())
                std::fprintf(stderr, "updater: %s\n", qPrintable(note));
            if (!checked)
                return 1;
            plan = checker.plan();
            plan.webPath = webPath;
        } else {
            UpdateList list;
            QFile listFile(args.value(3));
            if (!listFile.open(QIODevice::ReadOnly))
                return 2;
            // A list cut short by a failed read would be a pass over fewer files.
            const QByteArray listed = listFile.readAll();
            if (listed.size() != listFile.size() || listFile.error() != QFileDevice::NoError)
                return 2;
            for (const QByteArray &line : listed.split('\n')) {
                const QList<QByteArray> f = line.split('\t');
                if (line.isEmpty())
                    continue;
                if (f.size() != 5)
                    return 2;
                const auto listed = [](const QByteArray &field) { return field != "-"; };
                list.append(UpdateEntry(QString::fromUtf8(f[4]), QString::fromUtf8(f[0]),
                                        listed(f[1]) ? QString::fromUtf8(f[1]) : QString(),
                                        listed(f[2]) ? f[2].toLongLong() : -1,
                                        listed(f[3]) ? f[3].toInt(nullptr, 8) : -1));
            }
            plan = planFor(list, webPath, outPath);
        }
        FileUpdater updater(plan, nullptr);
        updater.setRemember(
            [&plan](const std::vector<InstalledFile> &files) { rememberInstalled(plan, files); });
        updater.setHostProgram(host);
        updater.setTransferLimits(limits);
        updater.setClosingRules(closing);
        QElapsedTimer clock;
        QObject::connect(&updater, &FileUpdater::finished, [&](bool ok) {
            std::printf("%lld\n", static_cast<long long>(clock.elapsed()));
            QCoreApplication::exit(ok ? 0 : updater.outcome() == PassOutcome::Interrupted ? 3 : 1);
        });
        // SIGTERM stops the pass as the window's 退出 does: what arrived is kept.
        const qtos::EndRequest endRequest([] { QCoreApplication::exit(1); });
        clock.start();
        updater.start();
        result = QCoreApplication::exec();
    }
    return result;
}
