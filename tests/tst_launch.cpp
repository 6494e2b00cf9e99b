#include "Programs.h"

#include "TestFiles.h"
#include "TestServer.h"
#include "platform/files/InstallLock.h"
#include "update/base/ReservedName.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

// The command line, run against the real binary: the exit code, and whether the manifest was asked
// for at all (a rejected command line never touches the network).
class LaunchTest : public QObject {
    Q_OBJECT

private slots:
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("outPath"); // relative to the working directory
        QTest::addColumn<int>("exitCode");

        const QString xml = QStringLiteral("WebXmlPath:%XML%");
        const QString web = QStringLiteral("WebPath:%WEB%");
        const QString host = QStringLiteral("ReStart:host.exe");
        const QString out = QStringLiteral("OutPath:inst");

        // clang-format off
        QTest::newRow("in order") << QStringList{xml, web, out, host} << "inst" << 0;
        QTest::newRow("any order") << QStringList{host, out, xml, web} << "inst" << 0;
        QTest::newRow("values trimmed")
            << QStringList{"WebXmlPath:  %XML%\t", web, "OutPath:  inst ", "ReStart: host.exe"}
            << "inst" << 0;
        QTest::newRow("drive colon kept") << QStringList{xml, web, "OutPath:C:/App", host}
                                          << "C:/App" << 0;
        QTest::newRow("spaces inside a value") << QStringList{xml, web, "OutPath:my app", host}
                                               << "my app" << 0;
        QTest::newRow("non-ASCII OutPath") << QStringList{xml, web, "OutPath:安装目录/程序", host}
                                           << "安装目录/程序" << 0;
        QTest::newRow("toolkit option beside the four")
            << QStringList{xml, "-reverse", web, out, host} << "inst" << 0;

        QTest::newRow("blank value") << QStringList{xml, web, out, "ReStart:"} << "" << 1;
        QTest::newRow("white-space value") << QStringList{xml, web, out, "ReStart: \t "} << ""
                                           << 1;
        QTest::newRow("wrong letter case") << QStringList{"webxmlpath:%XML%", web, out, host}
                                           << "" << 1;
        QTest::newRow("leading space in key") << QStringList{xml, " WebPath:%WEB%", out, host}
                                              << "" << 1;
        QTest::newRow("unknown key") << QStringList{xml, web, out, "Restart:host.exe"} << "" << 1;
        QTest::newRow("three arguments") << QStringList{xml, web, out} << "" << 1;
        QTest::newRow("five arguments") << QStringList{xml, web, out, host, "Extra:x"} << "" << 1;
        QTest::newRow("repeated key") << QStringList{xml, web, out, "WebPath:%WEB%"} << "" << 1;
        QTest::newRow("no colon") << QStringList{xml, web, out, "ReStart"} << "" << 1;
        QTest::newRow("none") << QStringList{} << "" << 1;
        // clang-format on
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, outPath);
        QFETCH(int, exitCode);

        const QByteArray content = "host binary";
        QTemporaryDir work;
        TestServer server;
        server.serve("/m.xml", manifestXml({{"host.exe", md5Of(content)}}));
        for (QString &argument : arguments) {
            argument.replace("%XML%", server.url("/m.xml"));
            argument.replace("%WEB%", server.url("/files"));
        }
        // An up-to-date installation, so an accepted command line ends with 0 and no window.
        if (!outPath.isEmpty())
            writeFile(QDir(work.path()).filePath(outPath + "/host.exe"), content);

        const ProgramRun run = runProgram(updaterBinary(), arguments, {work.path()});
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(server.requestCount() > 0, exitCode == 0);
        // The run's last line tells a host how it ended, whatever the exit code says.
        QVERIFY2(run.err.endsWith(exitCode == 0 ? "updater: outcome: up-to-date\n"
                                                : "updater: outcome: failed: bad arguments\n"),
                 run.err.constData());
    }

    // A release that waits for this installation's turn offers nothing yet: the host hears that a
    // release is rolling out, not that it is up to date; the exit code is 0 either way.
    void aRolloutNotYetHereIsTold()
    {
        QTemporaryDir work;
        TestServer server;
        QByteArray xml = manifestXml({{"app", md5Of("app 2")}});
        const QString start = QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate);
        xml.insert(xml.lastIndexOf("</files>"),
                   "  <rollout start=\"" + start.toUtf8() + "\" hours=\"1\"/>\n");
        server.serve("/m.xml", xml);
        const ProgramRun run =
            runProgram(updaterBinary(),
                       {"WebXmlPath:" + server.url("/m.xml"), "WebPath:" + server.url(),
                        "OutPath:" + work.filePath("inst"), "ReStart:host"},
                       {work.path()});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.endsWith("updater: outcome: rolling-out\n"), run.err.constData());
    }

    // The window lives in a module beside the executable: a run that finds everything up to date
    // never opens the toolkit's widget or GUI libraries; one that would show the window without
    // the module says why and fails.
    void theWindowIsLoadedOnlyToBeShown()
    {
        QTemporaryDir work;
        TestServer server;
        writeFile(work.filePath("inst/app"), "app 2");
        server.serve("/m.xml", manifestXml({{"app", md5Of("app 2")}}));
        const QStringList arguments{"WebXmlPath:" + server.url("/m.xml"), "WebPath:" + server.url(),
                                    "OutPath:" + work.filePath("inst"), "ReStart:app"};
        const QString trace = work.filePath("trace");
        // Traced: without the leak checker, which cannot run under ptrace.
        ProgramOptions traced = tracedOptions();
        traced.workingDir = work.path();
        const ProgramRun upToDate = runProgram(
            "strace",
            QStringList{"-f", "-e", "trace=openat", "-o", trace, updaterBinary()} + arguments,
            traced);
        QCOMPARE(upToDate.exitCode, 0);
        const QByteArray opened = readFile(trace);
        QVERIFY(opened.contains("libQt5Core"));
        QVERIFY2(!opened.contains("libQt5Gui") && !opened.contains("libQt5Widgets") &&
                     !opened.contains("updater-window"),
                 "an up-to-date run loaded the window");

        const QString alone = work.filePath("alone/updater");
        QVERIFY(QDir().mkpath(work.filePath("alone")));
        QVERIFY(QFile::copy(updaterBinary(), alone));
        server.serve("/m.xml", manifestXml({{"app", md5Of("app 3")}}));
        const ProgramRun stale = runProgram(alone, arguments, {work.path()});
        QCOMPARE(stale.exitCode, 1);
        QVERIFY2(stale.err.contains("updater: the window cannot be loaded: ") &&
                     stale.err.contains("updater-window.so") &&
                     stale.err.endsWith("updater: outcome: failed: the window\n"),
                 stale.err.constData());
    }

    // Each refusal says why on standard error, in one line beginning "updater:".
    void refusalsSayWhy_data()
    {
        QTest::addColumn<QString>("manifestPath");
        QTest::addColumn<int>("argumentCount");
        QTest::addColumn<QStringList>("said");
        // clang-format off
        QTest::newRow("bad arguments") << "/m.xml" << 3 << QStringList{"updater: bad arguments", "usage: updater WebXmlPath:", "OutPath:", "ReStart:", "version " UPDATER_VERSION, "\nupdater: outcome: failed: bad arguments\n"};
        QTest::newRow("404") << "/missing.xml" << 4 << QStringList{"updater: cannot fetch the manifest: http://127.0.0.1:", "/missing.xml: HTTP status 404", "\nupdater: outcome: failed: the check\n"};
        QTest::newRow("not XML") << "/junk.xml" << 4 << QStringList{"/junk.xml is unusable: the manifest is not well-formed XML"};
        QTest::newRow("no usable entry") << "/empty.xml" << 4 << QStringList{"/empty.xml is unusable: the manifest lists no valid <file>"};
        QTest::newRow("refused port") << "PORT1" << 4 << QStringList{"updater: cannot fetch the manifest: http://127.0.0.1:1/m.xml: ", "onnect"};
        // clang-format on
    }

    void refusalsSayWhy()
    {
        QFETCH(QString, manifestPath);
        QFETCH(int, argumentCount);
        QFETCH(QStringList, said);
        QTemporaryDir work;
        TestServer server;
        server.serve("/junk.xml", std::string("this is not a manifest"));
        server.serve("/empty.xml", std::string("<files><file path=\"../x\" md5=\"0\"/></files>"));
        const QString url = manifestPath == "PORT1" ? QStringLiteral("http://127.0.0.1:1/m.xml")
                                                    : server.url(manifestPath.toStdString());
        const QStringList arguments = QStringList{"WebXmlPath:" + url, "WebPath:" + server.url(),
                                                  "OutPath:" + work.path(), "ReStart:host"}
                                          .mid(0, argumentCount);
        const ProgramRun run = runProgram(updaterBinary(), arguments, {work.path()});
        QCOMPARE(run.exitCode, 1);
        for (const QString &part : said)
            QVERIFY2(run.err.contains(part.toUtf8()), run.err.constData());
    }

    // A transfer through a proxy that fails names the proxy, never its password; a host the
    // proxy is not used for is fetched directly.
    void aFailedTransferNamesItsProxy()
    {
        QTemporaryDir work;
        TestServer server;
        const QStringList arguments{"WebXmlPath:" + server.url("/missing.xml"),
                                    "WebPath:" + server.url(), "OutPath:" + work.path(),
                                    "ReStart:host"};
        ProgramOptions options(work.path());
        options.environment.remove("no_proxy");
        options.environment.remove("NO_PROXY");
        options.environment.insert("http_proxy", "http://user:secret@127.0.0.1:1");
        ProgramRun run = runProgram(updaterBinary(), arguments, options);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("(through the proxy http://127.0.0.1:1)"), run.err.constData());
        QVERIFY(!run.err.contains("secret"));
        QCOMPARE(server.requestCount(), size_t(0));

        options.environment.insert("no_proxy", "localhost,127.0.0.1");
        run = runProgram(updaterBinary(), arguments, options);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("HTTP status 404") && !run.err.contains("proxy"),
                 run.err.constData());
    }

    // A machine without a display: one line that says so and exit code 1, never the toolkit's
    // abort; bad arguments are still told first. Nothing is fetched or created.
    void withoutADisplay_data()
    {
        QTest::addColumn<QString>("display"); // empty: unset
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("argumentCount");
        QTest::addColumn<QString>("said");
        const QString noServer = QStringLiteral(":%1").arg(4000 + getpid() % 1000);
        // clang-format off
        QTest::newRow("no arguments") << "" << QStringList{} << 0 << "usage: updater WebXmlPath:";
        QTest::newRow("three arguments and a toolkit option") << "" << QStringList{"-reverse"} << 3 << "usage: updater WebXmlPath:";
        QTest::newRow("four good arguments") << "" << QStringList{} << 4 << "updater: no display is available";
        QTest::newRow("a DISPLAY no server answers") << noServer << QStringList{} << 4 << "updater: no display is available";
        QTest::newRow("-platform xcb chosen") << noServer << QStringList{"-platform", "xcb"} << 4 << "updater: no display is available";
        QTest::newRow("-display of no server") << "" << QStringList{"-display", noServer} << 4 << "updater: no display is available";
        QTest::newRow("--platform xcb chosen") << "" << QStringList{"--platform", "xcb"} << 4 << "updater: no display is available";
        // Qt reads no "=" form of these: an ordinary argument, which no updater takes.
        QTest::newRow("-platform=offscreen") << "" << QStringList{"-platform=offscreen"} << 4 << "usage: updater WebXmlPath:";
        QTest::newRow("--platform=offscreen") << "" << QStringList{"--platform=offscreen"} << 4 << "usage: updater WebXmlPath:";
        QTest::newRow("-display=:0") << "" << QStringList{"-display=:0"} << 4 << "usage: updater WebXmlPath:";
        // clang-format on
    }

    void withoutADisplay()
    {
        QFETCH(QString, display);
        QFETCH(QStringList, extra);
        QFETCH(int, argumentCount);
        QFETCH(QString, said);
        QTemporaryDir work;
        TestServer server;
        server.serve("/m.xml", manifestXml({{"a", md5Of("a")}}));
        const QStringList arguments =
            extra + QStringList{"WebXmlPath:" + server.url("/m.xml"), "WebPath:" + server.url(),
                                "OutPath:" + work.filePath("inst"), "ReStart:host"}
                        .mid(0, argumentCount);
        ProgramOptions options(work.path());
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            options.environment.remove(name);
        if (!display.isEmpty())
            options.environment.insert("DISPLAY", display);
        const ProgramRun run = runProgram(updaterBinary(), arguments, options);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(said.toUtf8()), run.err.constData());
        QCOMPARE(run.err.count('\n'), said.startsWith("usage") ? 3 : 2);
        QVERIFY2(run.err.endsWith(said.startsWith("usage")
                                      ? "updater: outcome: failed: bad arguments\n"
                                      : "updater: outcome: failed: no display\n"),
                 run.err.constData());
        QCOMPARE(server.requestCount(), size_t(0));
        QVERIFY(!QFileInfo::exists(work.filePath("inst")));
    }

    // --help and --version answer on standard output with 0, without a display or a log.
    void helpAndVersionWithoutADisplay()
    {
        QTemporaryDir work;
        ProgramOptions options(work.path());
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            options.environment.remove(name);
        for (const QString &help : {QStringLiteral("--help"), QStringLiteral("-h")}) {
            const ProgramRun run = runProgram(updaterBinary(), {help}, options);
            QCOMPARE(run.exitCode, 0);
            QVERIFY2(run.out.startsWith("usage: updater WebXmlPath:MANIFEST_URL") &&
                         run.out.contains("Exit codes: 0"),
                     run.out.constData());
            QCOMPARE(run.err, QByteArray());
        }
        const ProgramRun version = runProgram(updaterBinary(), {"--version"}, options);
        QCOMPARE(version.exitCode, 0);
        QVERIFY(version.out.startsWith("updater " UPDATER_VERSION "\n"));
    }

    // One updater per installation: a second one ends with 1 before it looks at anything, and
    // the lock leaves no file behind.
    void secondUpdaterOnOneInstallationIsRefused()
    {
        QTemporaryDir work;
        const QByteArray content = "host binary";
        writeFile(work.filePath("host.exe"), content);
        TestServer server;
        server.serve("/m.xml", manifestXml({{"host.exe", md5Of(content)}}));
        const QStringList arguments{"WebXmlPath:" + server.url("/m.xml"), "WebPath:" + server.url(),
                                    "OutPath:" + work.path(), "ReStart:host.exe"};
        const auto before = treeSnapshot(work.path());
        {
            const os::InstallLock first(QFile::encodeName(work.path()).toStdString(), lockFileName);
            QVERIFY(first.held());
            const ProgramRun second = runProgram(updaterBinary(), arguments, {work.path()});
            QCOMPARE(second.exitCode, 1);
            QVERIFY2(second.err.contains("updater: another updater is working on"),
                     second.err.constData());
            QCOMPARE(server.requestCount(), size_t(0));
        }
        QCOMPARE(runProgram(updaterBinary(), arguments, {work.path()}).exitCode, 0);
        QCOMPARE(treeSnapshot(work.path()), before);
    }

    void installationDirectoryIsCreatedEvenWhenTheManifestFails()
    {
        QTemporaryDir work;
        TestServer server; // answers 404 for everything
        const QStringList arguments{"WebXmlPath:" + server.url("/missing.xml"),
                                    "WebPath:" + server.url(), "OutPath:new/deep/dir",
                                    "ReStart:host.exe"};
        QCOMPARE(runProgram(updaterBinary(), arguments, {work.path()}).exitCode, 1);
        QCOMPARE(server.requestCount(), size_t(1));
        QVERIFY(QFileInfo(work.filePath("new/deep/dir")).isDir());
    }

    void unusableManifestEndsWithOne()
    {
        QTemporaryDir work;
        TestServer server;
        server.serve("/m.xml", std::string("<files><info MSG=\"nothing\"/></files>"));
        const QStringList arguments{"WebXmlPath:" + server.url("/m.xml"), "WebPath:" + server.url(),
                                    "OutPath:" + work.path(), "ReStart:host.exe"};
        QCOMPARE(runProgram(updaterBinary(), arguments, {work.path()}).exitCode, 1);
    }
};

QTEST_GUILESS_MAIN(LaunchTest)
#include "tst_launch.moc"
