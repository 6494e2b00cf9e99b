#include "Processes.h"
#include "Programs.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "Wait.h"

#include "app/WindowRun.h"
#include "ui/MainWindow.h"
#include "ui/TransferRate.h"
#include "ui/WrappedText.h"
#include "update/check/SkippedRelease.h"
#include "update/check/UpdateChecker.h"
#include "update/install/FileUpdater.h"
#include "update/net/CurlGlobal.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QMetaMethod>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <unistd.h>

namespace {

QString dataIni()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data.ini");
}

template <typename T> T *child(QWidget &window, const char *name)
{
    T *found = window.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no widget %s", name);
    return found;
}

// The lines the window lists, one a line, and the alignment of each.
QString listed(QWidget &window, QSet<int> *alignments = nullptr)
{
    const QAbstractItemModel *lines = child<QListView>(window, "textEdit")->model();
    QStringList text;
    for (int row = 0; row < lines->rowCount(); ++row) {
        text.append(lines->index(row, 0).data().toString());
        if (alignments)
            alignments->insert(lines->index(row, 0).data(Qt::TextAlignmentRole).toInt());
    }
    return text.join(QLatin1Char('\n'));
}

// Runs action inside the application's event loop and reports whether it ended the loop with
// quit() (result 0) rather than the time limit. The application's own exec() is used because a
// quit() outside it would leave every later event loop of the test process unable to start.
bool quitsTheEventLoop(const std::function<void()> &action)
{
    QTimer::singleShot(0, action);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    limit.start(10000);
    return QCoreApplication::exec() == 0;
}

// Whether the window shows how its pass ended: the bar gone after a failure, 完成 offered after
// an installation.
bool passOver(QWidget &window)
{
    auto *done = child<QPushButton>(window, "ButSucceed");
    return !child<QProgressBar>(window, "ProgressCtrl")->isVisible() ||
           (done->isEnabled() && done->text() == QString::fromUtf8("完成"));
}

// Whether the window asks to close the programs that hold the installation's files.
bool asksToClose(QWidget &window)
{
    auto *done = child<QPushButton>(window, "ButSucceed");
    return done->isEnabled() && done->text() == QString::fromUtf8("关闭并安装");
}

} // namespace

// What the system's browser would have been asked to open.
class OpenedUrls : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls.append(url); }
};

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void cleanupTestCase() { QFile::remove(dataIni()); }
    void init() { QFile::remove(dataIni()); }

    void classShape()
    {
        const QMetaObject &meta = MainWindow::staticMetaObject;
        QCOMPARE(QString::fromLatin1(meta.className()), QStringLiteral("MainWindow"));
        QStringList own;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod m = meta.method(i);
            QCOMPARE(m.methodType(), QMetaMethod::Slot);
            QCOMPARE(m.access(), QMetaMethod::Private);
            own << QString::fromLatin1(m.methodSignature());
        }
        QCOMPARE(own, (QStringList{
                          "on_ButBudata_clicked()", "on_ButClose_clicked()",
                          "on_ButSucceed_clicked()", "on_ButExit_clicked()",
                          "on_ButNotAsk_clicked(bool)", "onDownloadProgress(int,int,QString)",
                          "onDownloadFinished(bool)", "onStageProgress(int,qlonglong,qlonglong)",
                          "onQuestionAsked(int,QStringList)", "onSkipClicked()"}));
        const QMetaObject &worker = FileUpdater::staticMetaObject;
        QCOMPARE(worker.methodCount() - worker.methodOffset(), 4);
        QCOMPARE(worker.method(worker.methodOffset()).methodSignature(),
                 QByteArray("progressUpdated(int,int,QString)"));
        QCOMPARE(worker.method(worker.methodOffset() + 1).methodSignature(),
                 QByteArray("finished(bool)"));
        QCOMPARE(worker.method(worker.methodOffset() + 2).methodSignature(),
                 QByteArray("stageProgress(int,qlonglong,qlonglong)"));
        QCOMPARE(worker.method(worker.methodOffset() + 3).methodSignature(),
                 QByteArray("questionAsked(int,QStringList)"));
    }

    void construction_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("wrapped");
        // clang-format off
        QTest::newRow("no message") << QString() << QString::fromUtf8("发现了新的版本是否更新软件?")
                                    << false;
        QTest::newRow("manifest message") << QString::fromUtf8("版本 2.0：修复了若干问题")
                                          << QString::fromUtf8("版本 2.0：修复了若干问题") << true;
        // clang-format on
    }

    void construction()
    {
        QFETCH(QString, message);
        QFETCH(QString, label);
        QFETCH(bool, wrapped);
        const UpdateList list{{"b/z.dll", "X"}, {"A.exe", "Y"}, {"数据.txt", "Z"}};
        MainWindow window(list, "http://h", "/opt/app", "app", message);

        QCOMPARE(window.windowType(), Qt::Tool);
        QCOMPARE(window.windowFlags(),
                 Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!window.isVisible());
        QCOMPARE(child<QLabel>(window, "label")->text(), label);
        QCOMPARE(child<QLabel>(window, "label")->wordWrap(), wrapped);

        // The list as given, not re-sorted, under its heading; every line centred.
        QSet<int> alignments;
        QCOMPARE(listed(window, &alignments),
                 QString::fromUtf8("====需要跟新的文件====\nb/z.dll\nA.exe\n数据.txt"));
        QCOMPARE(alignments, QSet<int>{int(Qt::AlignCenter)});
        QCOMPARE(child<QStackedWidget>(window, "stackedWidget")->currentIndex(), 0);
    }

    // What is listed can be copied, and a path too wide for the list read whole in its tool tip.
    void listedLinesAreCopiedAndShownWhole()
    {
        const QString deep = QStringLiteral("node_modules/typescript/lib/") +
                             QString(120, QLatin1Char('d')) +
                             QStringLiteral("/lib.es2015.symbol.wellknown.d.ts");
        const UpdateList list{{"a.txt", "X"}, {deep, "Y"}, {"z.txt", "Z"}};
        MainWindow window(list, "http://h", "/opt/app", "app", QString());
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto *view = child<QListView>(window, "textEdit");
        const QAbstractItemModel *lines = view->model();
        QVERIFY(view->visualRect(lines->index(2, 0)).width() <
                view->fontMetrics().horizontalAdvance(deep));
        QCOMPARE(lines->index(2, 0).data(Qt::ToolTipRole).toString(), deep);
        QVERIFY(!lines->index(0, 0).data(Qt::ToolTipRole).isValid()); // the heading

        // Picked out of order, copied in the list's order.
        view->selectionModel()->select(lines->index(3, 0), QItemSelectionModel::Select);
        view->selectionModel()->select(lines->index(1, 0), QItemSelectionModel::Select);
        view->setFocus();
        QTest::keySequence(view, QKeySequence::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("a.txt\nz.txt"));
    }

    // Files a release takes back are listed after the files to update, under their own heading;
    // a release whose only change is a removal is offered too, and its pass runs.
    void removalsAreListedAndDone_data()
    {
        QTest::addColumn<bool>("alsoAFile");
        QTest::newRow("a file and a removal") << true;
        QTest::newRow("a removal alone") << false;
    }

    void removalsAreListedAndDone()
    {
        QFETCH(bool, alsoAFile);
        QTemporaryDir install;
        writeFile(install.filePath("app"), alsoAFile ? "app 1" : "app 2");
        writeFile(install.filePath("plugins/old.so"), "old");
        TestServer server;
        server.serve("/f/app", std::string("app 2"));
        QByteArray manifest = manifestXml({{"app", md5Of("app 2")}});
        manifest.insert(manifest.lastIndexOf("</files>"),
                        "  <remove path=\"plugins/old.so\" md5=\"" + md5Of("old").toUtf8() +
                            "\"/>\n");
        server.serve("/update.xml", manifest);
        UpdateChecker checker(server.url("/update.xml"), install.path());
        QVERIFY(checker.check());
        UpdatePlan plan = checker.plan();
        QVERIFY(!plan.isEmpty());
        plan.webPath = server.url("/f");
        MainWindow window(plan);
        window.show();
        // The lines hold to the rules every view relies on, their own quick index included.
        const QAbstractItemModel *lines = child<QListView>(window, "textEdit")->model();
        QAbstractItemModelTester rules(const_cast<QAbstractItemModel *>(lines),
                                       QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(!lines->index(lines->rowCount(), 0).isValid());
        QCOMPARE(listed(window),
                 QString::fromUtf8(
                     alsoAFile
                         ? "====需要跟新的文件====\napp\n====需要删除的文件====\nplugins/old.so"
                         : "====需要跟新的文件====\n====需要删除的文件====\nplugins/old.so"));
        QTest::mouseClick(child<QPushButton>(window, "ButBudata"), Qt::LeftButton);
        QVERIFY(waitFor([&] { return child<QPushButton>(window, "ButSucceed")->isEnabled(); }));
        QVERIFY(!QFileInfo::exists(install.filePath("plugins")));
        QCOMPARE(readFile(install.filePath("app")), QByteArray("app 2"));
        QCOMPARE(server.requestCount("/f/app"), size_t(alsoAFile ? 1 : 0));
    }

    void checkBoxFromThePreferencesFile_data()
    {
        QTest::addColumn<QByteArray>("content"); // "-" for no file
        QTest::addColumn<bool>("checked");
        // clang-format off
        QTest::newRow("no file") << QByteArray("-") << false;
        QTest::newRow("stored true") << QByteArray("[default]\nUpgradePrompt=true\n") << true;
        QTest::newRow("stored false") << QByteArray("[default]\nUpgradePrompt=false\n") << false;
        QTest::newRow("section without the key") << QByteArray("[default]\nOther=1\n") << false;
        QTest::newRow("other text is true") << QByteArray("[default]\nUpgradePrompt=yes\n") << true;
        // clang-format on
    }

    void checkBoxFromThePreferencesFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, checked);
        if (content != "-")
            writeFile(dataIni(), content);
        {
            MainWindow window({{"a", "A"}}, "http://h", "/opt/app", "app", QString());
            QCOMPARE(child<QCheckBox>(window, "ButNotAsk")->isChecked(), checked);
        }
        // Reading never writes: a missing file is created empty, an existing one stays as it was.
        QVERIFY(QFileInfo(dataIni()).isFile());
        QCOMPARE(readFile(dataIni()), content == "-" ? QByteArray() : content);
    }

    void checkBoxClicksAreStoredAtOnce()
    {
        MainWindow window({{"a", "A"}}, "http://h", "/opt/app", "app", QString());
        window.show();
        auto *box = child<QCheckBox>(window, "ButNotAsk");
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(
            QSettings(dataIni(), QSettings::IniFormat).value("default/UpgradePrompt").toString(),
            QStringLiteral("true"));
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(
            QSettings(dataIni(), QSettings::IniFormat).value("default/UpgradePrompt").toString(),
            QStringLiteral("false"));
        QVERIFY(readFile(dataIni()).contains("[default]"));
    }

    void progressTexts()
    {
        QTemporaryDir install; // the pass it starts fails at once, but writes only here
        MainWindow window({{"a", "A"}}, "http://127.0.0.1:1", install.path(), "none", QString());
        window.show();
        QTest::mouseClick(child<QPushButton>(window, "ButBudata"), Qt::LeftButton);
        auto *info = child<QLabel>(window, "InfoLabel");
        QCOMPARE(info->text(), QString::fromUtf8("正在准备下载..."));
        auto *worker = window.findChild<FileUpdater *>();
        QVERIFY(worker);
        emit worker->progressUpdated(2, 5, "bin/app.exe");
        QCOMPARE(info->text(), QString::fromUtf8("正在下载 (2/5):\nbin/app.exe"));
        emit worker->progressUpdated(10, 12, "%1 and %2.txt");
        QCOMPARE(info->text(), QString::fromUtf8("正在下载 (10/12):\n%1 and %2.txt"));
        // The bytes under the file, of those expected where the sizes are known.
        emit worker->stageProgress(ProgressEvent::Transferring, 1234567, 40100000);
        QCOMPARE(info->text(),
                 QString::fromUtf8("正在下载 (10/12):\n%1 and %2.txt\n1.2 MB / 40.1 MB (3%)"));
        // And as a bar, by bytes; busy while the bytes expected are not known.
        auto *bar = child<QProgressBar>(window, "ProgressCtrl");
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->maximum(), 1000);
        QCOMPARE(bar->value(), 30);
        emit worker->stageProgress(ProgressEvent::Transferring, 850, -1);
        QCOMPARE(info->text().section('\n', 2), QStringLiteral("850 B"));
        QCOMPARE(bar->maximum(), 0);
        emit worker->stageProgress(ProgressEvent::AwaitingHost, 850, -1);
        QCOMPARE(info->text(), QString::fromUtf8("正在关闭…"));
        emit worker->stageProgress(ProgressEvent::Installing, 850, -1);
        QCOMPARE(info->text(), QString::fromUtf8("正在安装新版本..."));
        // The questions name the programs and put the answer on the page's button.
        auto *done = child<QPushButton>(window, "ButSucceed");
        emit worker->questionAsked(int(PassSink::Question::CloseToInstall), {"app", "helper"});
        QCOMPARE(
            info->text(),
            QString::fromUtf8("✅ 下载完成！\n安装前将关闭：app、helper\n其他程序不会重新启动"));
        QCOMPARE(done->text(), QString::fromUtf8("关闭并安装"));
        QVERIFY(done->isEnabled());
        emit worker->questionAsked(int(PassSink::Question::EndAtOnce), {"app"});
        QCOMPARE(info->text(), QString::fromUtf8("app 仍在运行。\n强制关闭后安装？"));
        QCOMPARE(done->text(), QString::fromUtf8("强制关闭"));

        // A name wider than the window is shortened in the middle; the window keeps its size. (The
        // pass, which fails at once, is over first, so nothing of its own replaces the text.)
        QVERIFY(waitFor([&] { return passOver(window); }));
        const QSize size = window.size();
        const QString longName =
            "lib/" + QString(200, 'x') + "/plugins/" + QString(100, 'y') + ".so";
        emit worker->progressUpdated(3, 5, longName);
        QVERIFY(waitFor([&] { return info->text().section('\n', 1, 1).startsWith("lib/x"); }));
        QCOMPARE(window.size(), size);
        const QString shown = info->text().section('\n', 1, 1);
        QVERIFY2(shown.startsWith("lib/x") && shown.endsWith("y.so") &&
                     shown.contains(QChar(0x2026)),
                 qPrintable(shown));
        QVERIFY(info->fontMetrics().horizontalAdvance(shown) <= info->contentsRect().width());
    }

    // The person works in another window while the files arrive: the pages that follow (the
    // question to close the programs, the end) never take the focus from it, so a key meant for
    // that window never reaches the updater's.
    void aPageChangeLeavesTheFocusWhereItIs()
    {
        QTemporaryDir install;
        const QString host = "winhost-" + uniqueToken();
        copyProbe(install.filePath(host));
        const pid_t running = startProcess(install.filePath(host));
        TestServer server;
        server.serve("/f/a.txt", TestServer::dripping("new a", 200));
        const UpdateList list{{"a.txt", md5Of("new a")}};
        MainWindow window(list, server.url("/f"), install.path(), host, QString());
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTest::mouseClick(child<QPushButton>(window, "ButBudata"), Qt::LeftButton);
        QWidget other;
        other.resize(200, 100);
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(waitFor([&] { return asksToClose(window); }));
        QCOMPARE(QGuiApplication::focusWindow(), other.windowHandle());
        QVERIFY(!window.isActiveWindow());
        QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Return);
        QVERIFY(isRunning(running) && asksToClose(window));
        QVERIFY(quitsTheEventLoop(
            [&] { QTest::mouseClick(child<QPushButton>(window, "ButExit"), Qt::LeftButton); }));
        stopProcess(running);
    }

    // The keyboard on every page: Esc at the question leaves it; Enter confirms; on the last page
    // Enter is 完成 once enabled; Tab reaches every button, and the one it is on draws a border
    // the others do not.
    void theKeyboardReachesEveryPage()
    {
        QTemporaryDir install;
        TestServer server;
        server.serve("/f/a.txt", std::string("new a"));
        const UpdateList list{{"a.txt", md5Of("new a")}};
        {
            MainWindow window(list, server.url("/f"), install.path(), QString(), QString());
            window.show();
            QVERIFY(quitsTheEventLoop([&] { QTest::keyClick(&window, Qt::Key_Escape); }));
            QCOMPARE(window.finishRun().word, "declined");
            QCOMPARE(server.requestCount(), size_t(0));
        }
        MainWindow window(list, server.url("/f"), install.path(), QString(), QString());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *ok = child<QPushButton>(window, "ButBudata");
        auto *cancel = child<QPushButton>(window, "ButClose");
        ok->setFocus();
        const QImage unfocused = cancel->grab().toImage();
        QVERIFY(!unfocused.isNull());
        QTest::keyClick(&window, Qt::Key_Tab);
        QVERIFY(cancel->hasFocus());
        // A white edge where the button's blue was.
        const QImage focused = cancel->grab().toImage();
        const QPoint edge(1, focused.height() / 2);
        QVERIFY2(focused.pixelColor(edge).lightness() > 200 &&
                     unfocused.pixelColor(edge).lightness() < 200,
                 "the focused button shows no border of its own");
        QTest::keyClick(&window, Qt::Key_Backtab);
        QVERIFY(ok->hasFocus());
        QTest::keyClick(&window, Qt::Key_Return);
        QCOMPARE(window.findChildren<FileUpdater *>().size(), 1);
        auto *done = child<QPushButton>(window, "ButSucceed");
        QVERIFY(waitFor([&] { return done->isEnabled(); }));
        QVERIFY(quitsTheEventLoop([&] { QTest::keyClick(&window, Qt::Key_Return); }));
        QCOMPARE(window.finishRun().word, "installed");
        QCOMPARE(readFile(install.filePath("a.txt")), QByteArray("new a"));
    }

    // A pass the checks before it refuse downloaded nothing: its page says it could not begin,
    // not that a download failed, with the reason below (a read-only installation here).
    void aRefusedPassSaysItCouldNotBegin()
    {
        QTemporaryDir install;
        const QByteArray path = QFile::encodeName(install.path());
        if (::mount("tmpfs", path.constData(), "tmpfs", MS_RDONLY, "size=1m") != 0)
            QFAIL("a read-only tmpfs cannot be mounted: run the suite as root, as CI does");
        const auto unmount = qScopeGuard([&] { ::umount2(path.constData(), MNT_DETACH); });
        TestServer server;
        server.serve("/f/a.txt", std::string("new a"));
        MainWindow window({{"a.txt", md5Of("new a")}}, server.url("/f"), install.path(), QString(),
                          QString());
        window.show();
        QTest::mouseClick(child<QPushButton>(window, "ButBudata"), Qt::LeftButton);
        auto *exit = child<QPushButton>(window, "ButExit");
        QVERIFY(waitFor([&] { return passOver(window); }));
        const QString text = child<QLabel>(window, "InfoLabel")->text();
        QVERIFY2(text.startsWith(QString::fromUtf8("❌ 无法开始更新！\ncannot write into ") +
                                 install.path() + ": Read-only file system"),
                 qPrintable(text));
        QCOMPARE(server.requestCount(), size_t(0));
        QVERIFY(quitsTheEventLoop([&] { QTest::mouseClick(exit, Qt::LeftButton); }));
    }

    // The question names the release's version and the bytes the pass will fetch: a patch from
    // the installed bytes counts as its own size, a compressed copy as its, a file without a form
    // as itself. A version the updater would not show leaves only the bytes.
    void theQuestionNamesTheVersionAndTheBytes_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QString>("line");
        QTest::newRow("named") << QByteArray("2.0.1") << QString::fromUtf8("→ 2.0.1 · 下载 1.1 kB");
        QTest::newRow("with a control character")
            << QByteArray("2.0&#x1b;[1m") << QString::fromUtf8("下载 1.1 kB");
    }

    void theQuestionNamesTheVersionAndTheBytes()
    {
        QFETCH(QByteArray, version);
        QFETCH(QString, line);
        QTemporaryDir install;
        writeFile(install.filePath("c.bin"), "old c");
        const QByteArray zeros(64, '0');
        const QByteArray xml = "<?xml version=\"1.0\"?>\n<files>\n"
                               "<file path=\"a.txt\" md5=\"" +
                               md5Of("a").toLatin1() +
                               "\" size=\"1000\"/>\n"
                               "<file path=\"b.bin\" md5=\"" +
                               md5Of("b").toLatin1() +
                               "\" size=\"5000\">"
                               "<zstd href=\"updater-encodings/b\" size=\"100\" sha256=\"" +
                               zeros +
                               "\"/></file>\n"
                               "<file path=\"c.bin\" md5=\"" +
                               md5Of("c").toLatin1() +
                               "\" size=\"5000\">"
                               "<patch href=\"updater-encodings/p\" size=\"10\" sha256=\"" +
                               zeros + "\" base-md5=\"" + md5Of("old c").toLatin1() +
                               "\"/>"
                               "<zstd href=\"updater-encodings/c\" size=\"500\" sha256=\"" +
                               zeros +
                               "\"/></file>\n"
                               "<release version=\"" +
                               version + "\"/>\n</files>\n";
        TestServer server;
        server.serve("/m.xml", xml);
        UpdateChecker checker(server.url("/m.xml"), install.path());
        QVERIFY(checker.check());
        MainWindow window(checker.plan());
        window.show();
        auto *release = child<QLabel>(window, "ReleaseLine");
        QCOMPARE(release->text(), line);
        QVERIFY(release->isVisible());
    }

    // The version an update installed is remembered for the installation and shown beside the
    // next one offered; a release without a version leaves what was known.
    void theInstalledVersionIsShownBesideTheNext()
    {
        QTemporaryDir install, cache;
        TestServer server;
        const auto offer = [&](const QByteArray &body, const QByteArray &version) {
            server.serve("/f/a.txt", body);
            QByteArray xml = manifestXml({{"a.txt", md5Of(body)}});
            if (!version.isEmpty())
                xml.replace("</files>", "<release version=\"" + version + "\"/></files>");
            server.serve("/m.xml", xml);
            UpdateChecker checker(server.url("/m.xml"), install.path());
            UpdatePlan plan = checker.check() ? checker.plan() : UpdatePlan();
            plan.webPath = server.url("/f");
            plan.cacheDir = cache.path();
            return plan;
        };
        // Through the window, which is the one to remember what its pass installed.
        const auto installs = [&](const UpdatePlan &plan) {
            MainWindow window(plan);
            window.show();
            QTest::mouseClick(child<QPushButton>(window, "ButBudata"), Qt::LeftButton);
            return waitFor([&] { return passOver(window); }) &&
                   window.finishRun().word == "installed";
        };
        QVERIFY(installs(offer("one", "1.0")));
        QVERIFY(installs(offer("unnamed", {})));
        MainWindow window(offer("two", "2.0"));
        QCOMPARE(
            child<QLabel>(window, "ReleaseLine")->text().section(QString::fromUtf8(" · "), 0, 0),
            QString::fromUtf8("1.0 → 2.0"));
    }

    // The release's notes above the list: Markdown rendered without its HTML, plain text as
    // written. Nothing they name is read (an image beside the installation stays unloaded), and
    // only a click on an http or https link opens it, in the system's browser.
    void theReleaseNotesReadNothing()
    {
        QTemporaryDir install;
        writeFile(install.filePath("a.txt"), "old");
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(install.filePath("seen.png")));
        const QUrl local = QUrl::fromLocalFile(install.filePath("seen.png"));
        const QByteArray markdown = "# Fixes\n\n- **printing** works\n- <b>bold</b>\n\n![p](" +
                                    local.toEncoded() + ")\n\n[notes](https://example.invalid/n)";
        QByteArray xml = manifestXml({{"a.txt", md5Of("new")}});
        xml.replace("</files>", "<notes format=\"markdown\"><![CDATA[" + markdown +
                                    "]]></notes><notes>**plain** text</notes></files>");
        TestServer server;
        server.serve("/m.xml", xml);
        UpdateChecker checker(server.url("/m.xml"), install.path());
        QVERIFY(checker.check());
        // The last element stands: plain text, shown as written.
        {
            MainWindow window(checker.plan());
            QCOMPARE(child<QTextBrowser>(window, "ReleaseNotes")->toPlainText(),
                     QStringLiteral("**plain** text"));
        }
        UpdatePlan plan = checker.plan();
        plan.notes = QString::fromUtf8(markdown);
        plan.notesMarkdown = true;
        MainWindow window(plan);
        window.show();
        auto *notes = child<QTextBrowser>(window, "ReleaseNotes");
        QVERIFY(notes->isVisible());
        const QString text = notes->toPlainText();
        QVERIFY2(text.contains("Fixes") && text.contains("printing works") &&
                     text.contains("<b>bold</b>") && !text.contains("**"),
                 qPrintable(text));
        QVERIFY(notes->document()->resource(QTextDocument::ImageResource, local).isNull());
        OpenedUrls opened;
        for (const char *scheme : {"https", "http", "file"})
            QDesktopServices::setUrlHandler(scheme, &opened, "open");
        const auto unset = qScopeGuard([] {
            for (const char *scheme : {"https", "http", "file"})
                QDesktopServices::unsetUrlHandler(scheme);
        });
        emit notes->anchorClicked(local);
        emit notes->anchorClicked(QUrl("https://example.invalid/n"));
        QCOMPARE(opened.urls, QList<QUrl>{QUrl("https://example.invalid/n")});
    }

    // "跳过此版本" keeps a named release from being offered again on this installation: the
    // updater's next check of it exits 0 with its outcome line and no window. A release
    // published again under the same version (other bytes, a new signature) is offered again,
    // and a release without a version has nothing to skip by.
    void aSkippedReleaseIsNotOfferedAgain()
    {
        // The updater's name, so this process keeps its per-user store where the updater looks.
        const QString ownName = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName("updater");
        const auto restoreName =
            qScopeGuard([&] { QCoreApplication::setApplicationName(ownName); });
        QTemporaryDir install;
        writeFile(install.filePath("a.txt"), "old");
        const QByteArray files = manifestXml({{"a.txt", md5Of("new")}});
        const auto named = [&](const QByteArray &version, const QByteArray &more = {}) {
            QByteArray xml = files;
            return xml.replace(
                "</files>",
                (version.isEmpty() ? QByteArray() : "<release version=\"" + version + "\"/>") +
                    more + "</files>");
        };
        TestServer server;
        const auto planOf = [&](const QByteArray &xml) {
            server.serve("/m.xml", xml);
            UpdateChecker checker(server.url("/m.xml"), install.path());
            return checker.check() ? checker.plan() : UpdatePlan();
        };
        {
            MainWindow unnamed(planOf(named({})));
            QVERIFY(!unnamed.findChild<QPushButton *>("ButSkip"));
        }
        const UpdatePlan plan = planOf(named("2.0.1"));
        {
            MainWindow window(plan);
            window.show();
            auto *skip = child<QPushButton>(window, "ButSkip");
            QVERIFY(skip->isVisible());
            QVERIFY(quitsTheEventLoop([&] { QTest::mouseClick(skip, Qt::LeftButton); }));
            const RunOutcome outcome = window.finishRun();
            QCOMPARE(outcome.word, "skipped");
            QCOMPARE(outcome.detail, "2.0.1");
            QVERIFY(!window.findChild<FileUpdater *>());
        }
        ProgramOptions options;
        options.environment.insert("QT_QPA_PLATFORM", "offscreen");
        options.timeoutMs = 20000;
        const ProgramRun run =
            runProgram(updaterBinary(),
                       {"WebXmlPath:" + server.url("/m.xml"), "WebPath:" + server.url("/f"),
                        "OutPath:" + install.path(), "ReStart:app"},
                       options);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains("updater: outcome: skipped: 2.0.1\n"), run.err.constData());
        QCOMPARE(readFile(install.filePath("a.txt")), QByteArray("old"));
        // Published again, the same version with another message: offered again.
        const UpdatePlan again = planOf(named("2.0.1", "<info MSG=\"fixed\"/>"));
        QCOMPARE(again.version, "2.0.1");
        QVERIFY(!SkippedRelease(*again.installation).skips(again.version, again.manifestSha256));
        QVERIFY(SkippedRelease(*plan.installation).skips(plan.version, plan.manifestSha256));
    }

    // On a screen that composes, the window is translucent around its panels; without a compositor
    // it is cut to the panel of its page, rounded at the corners, so no black rectangle shows.
    void withoutACompositorTheWindowIsItsPanel()
    {
        QTemporaryDir install;
        {
            MainWindow composed({{"a", "A"}}, "http://127.0.0.1:1", install.path(), QString(),
                                QString());
            composed.show();
            QVERIFY(composed.testAttribute(Qt::WA_TranslucentBackground));
            QVERIFY(composed.mask().isEmpty());
        }
        MainWindow window({{"a", "A"}}, "http://127.0.0.1:1", install.path(), QString(), QString());
        window.drawWithoutCompositor();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (const char *name : {"AskWidget", "CentWidget"}) {
            if (QByteArray(name) == "CentWidget")
                QTest::mouseClick(child<QPushButton>(window, "ButBudata"), Qt::LeftButton);
            auto *panel = child<QWidget>(window, name);
            const QRect shown(panel->mapTo(&window, QPoint(0, 0)), panel->size());
            const QRegion mask = window.mask();
            QVERIFY(!window.testAttribute(Qt::WA_TranslucentBackground));
            QVERIFY2(shown.contains(mask.boundingRect()) && mask.contains(shown.center()), name);
            QVERIFY2(!mask.contains(shown.topLeft()) && !mask.contains(shown.bottomRight()) &&
                         mask.contains(shown.topLeft() + QPoint(20, 2)),
                     name);
            QVERIFY2(shown.width() > 600 && shown.height() > 300, name);
        }
    }

    // The rate beside the bar, over the last seconds, shown once it holds still; the time left
    // from it where the bytes expected are known.
    void theRateIsShownOnceSteady_data()
    {
        QTest::addColumn<QList<QPoint>>("samples"); // (ms, received)
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<QString>("shown");
        // clang-format off
        QTest::newRow("too soon") << QList<QPoint>{{0, 0}, {1500, 3000000}} << qint64(10000000) << "";
        QTest::newRow("steady") << QList<QPoint>{{0, 0}, {1000, 2000000}, {2000, 4000000}} << qint64(10000000) << "2.0 MB/s, 3 s left";
        QTest::newRow("size not known") << QList<QPoint>{{0, 0}, {2000, 4000000}} << qint64(-1) << "2.0 MB/s";
        QTest::newRow("nothing arrives") << QList<QPoint>{{0, 500}, {3000, 500}} << qint64(1000) << "";
        QTest::newRow("the last seconds only") << QList<QPoint>{{0, 0}, {1000, 50000000}, {7000, 50000000}, {8000, 51000000}, {9000, 52000000}} << qint64(112000000) << "1.0 MB/s, 1 min 0 s left";
        QTest::newRow("a fallback counts again") << QList<QPoint>{{0, 0}, {3000, 9000000}, {3100, 100}} << qint64(10000000) << "";
        // clang-format on
    }

    void theRateIsShownOnceSteady()
    {
        QFETCH(QList<QPoint>, samples);
        QFETCH(qint64, expected);
        QFETCH(QString, shown);
        TransferRate rate;
        for (const QPoint &sample : samples)
            rate.add(sample.y(), sample.x());
        QCOMPARE(rate.text(expected), shown);
    }

    // A failure's line as the page shows it: broken into at most three lines of the label's width,
    // cut at its end, so what failed (its start) and the most of why stay; never cut in the middle.
    void failureLinesKeepTheirStart_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines"); // how many it takes
        QTest::addColumn<bool>("cut");  // whether its end is cut
        const QString space = "not enough space on the disk of /srv/app: the release needs 80.0 MB "
                              "and a margin of 16.8 MB, 51.5 MB are free";
        // clang-format off
        QTest::newRow("short") << "a.txt failed: 404" << 1 << false;
        QTest::newRow("two lines' worth") << space << 2 << false;
        QTest::newRow("more than three") << (space + " ") .repeated(4).trimmed() << 3 << true;
        QTest::newRow("a path without a space") << "/srv/" + QString("x").repeated(400) + "/end" << 3 << true;
        // clang-format on
    }

    void failureLinesKeepTheirStart()
    {
        QFETCH(QString, text);
        QFETCH(int, lines);
        QFETCH(bool, cut);
        QFont font;
        font.setPixelSize(14);
        // Measured in the font at hand, so the rows hold whatever font the machine gives: the
        // pre-flight's line takes more than one line and less than two.
        const int width = int(QFontMetrics(font).horizontalAdvance(
                                  "not enough space on the disk of /srv/app: the release needs "
                                  "80.0 MB and a margin of 16.8 MB, 51.5 MB are free") *
                              0.6);
        const QString shown = wrappedText(text, font, width, 3);
        const QStringList parts = shown.split('\n');
        QCOMPARE(parts.size(), lines);
        for (const QString &part : parts)
            QVERIFY2(QFontMetrics(font).horizontalAdvance(part) <= width, qPrintable(part));
        QCOMPARE(shown.endsWith(QChar(0x2026)), cut);
        // Nothing lost but the end: joined again, the lines are the text's start.
        QString joined = parts.join(text.contains(' ') ? " " : "");
        if (cut)
            joined.chop(1);
        QVERIFY2(text.startsWith(joined), qPrintable(joined));
    }

    // Left at the question to close the programs (退出, a close), the window hands the install to
    // a waiter and the run's outcome says so; left during the download it starts none.
    void leavingTheQuestionToCloseStartsTheWaiter_data()
    {
        QTest::addColumn<bool>("atTheQuestion");
        QTest::newRow("at the question") << true;
        QTest::newRow("during the download") << false;
    }

    void leavingTheQuestionToCloseStartsTheWaiter()
    {
        QFETCH(bool, atTheQuestion);
        QTemporaryDir install;
        const QString host = "winhost-" + uniqueToken();
        copyProbe(install.filePath(host));
        const pid_t running = startProcess(install.filePath(host));
        TestServer server;
        if (atTheQuestion)
            server.serve("/f/a.txt", std::string("new a"));
        else
            server.serve("/f/a.txt", TestServer::dripping("new a", 10000));
        const UpdateList list{{"a.txt", md5Of("new a")}};
        MainWindow window(list, server.url("/f"), install.path(), host, QString());
        int started = 0;
        window.setWaiter([&] { return ++started > 0; });
        window.show();
        QTest::mouseClick(child<QPushButton>(window, "ButBudata"), Qt::LeftButton);
        if (atTheQuestion)
            QVERIFY(waitFor([&] { return asksToClose(window); }));
        else
            QVERIFY(waitFor([&] { return server.requestCount() == 1; }));
        QVERIFY(quitsTheEventLoop(
            [&] { QTest::mouseClick(child<QPushButton>(window, "ButExit"), Qt::LeftButton); }));
        QCOMPARE(started, atTheQuestion ? 1 : 0);
        QCOMPARE(window.finishRun().word,
                 atTheQuestion ? QString("install-on-exit") : QString("declined"));
        QVERIFY(isRunning(running));
        stopProcess(running);
        QVERIFY(!QFileInfo::exists(install.filePath("a.txt")));
    }

    // One click on OK: one worker, one pass, while the host runs on and the window, no longer
    // above every other, offers to stop. A pass whose files all arrived asks before it closes the
    // host, and no key answers for the person; 关闭并安装 closes it, installs, starts the new host
    // and quits. A failed pass leaves the host as it was.
    void confirmationRunsOnePass_data()
    {
        QTest::addColumn<bool>("succeeds");
        // clang-format off
        QTest::newRow("success") << true;
        QTest::newRow("failure") << false;
        // clang-format on
    }

    void confirmationRunsOnePass()
    {
        QFETCH(bool, succeeds);
        QTemporaryDir install;
        const QString host = "winhost-" + uniqueToken();
        copyProbe(install.filePath(host));
        const pid_t running = startProcess(install.filePath(host));
        TestServer server;
        server.serve("/f/a.txt", std::string("new a"));
        const UpdateList list{{"a.txt", succeeds ? md5Of("new a") : md5Of("other")}};

        MainWindow window(list, server.url("/f"), install.path(), host, QString());
        window.show();
        QVERIFY(window.windowFlags() & Qt::WindowStaysOnTopHint);
        auto *ok = child<QPushButton>(window, "ButBudata");
        QTest::mouseClick(ok, Qt::LeftButton);
        QCOMPARE(window.findChildren<FileUpdater *>().size(), 1);
        QCOMPARE(child<QStackedWidget>(window, "stackedWidget")->currentIndex(), 1);
        QVERIFY(!(window.windowFlags() & Qt::WindowStaysOnTopHint));
        QCOMPARE(window.windowFlags() & Qt::WindowType_Mask, Qt::Window);
        QVERIFY(window.isVisible());

        auto *info = child<QLabel>(window, "InfoLabel");
        auto *done = child<QPushButton>(window, "ButSucceed");
        auto *exit = child<QPushButton>(window, "ButExit");
        QVERIFY(!done->isEnabled() && exit->isEnabled());
        if (succeeds) {
            QVERIFY(waitFor([&] { return asksToClose(window); }));
            QCOMPARE(info->text(), QString::fromUtf8("✅ 下载完成！\n安装前将关闭：") + host);
            QCOMPARE(server.requestCount(), size_t(1));
            QVERIFY(!QFileInfo::exists(install.filePath("a.txt")));
            // Neither the page's key nor the focused button's closes the person's program.
            QTest::keyClick(&window, Qt::Key_Return);
            done->setFocus();
            QTest::keyClick(&window, Qt::Key_Return);
            waitLongerThan(programStartMs());
            QVERIFY(isRunning(running) && asksToClose(window));
            QVERIFY(quitsTheEventLoop([&] { QTest::mouseClick(done, Qt::LeftButton); }));
            QVERIFY(endedOnRequest(running));
            QCOMPARE(readFile(install.filePath("a.txt")), QByteArray("new a"));
        } else {
            QVERIFY(waitFor([&] { return passOver(window); }));
            // A copy that does not match is asked for once more.
            QCOMPARE(server.requestCount(), size_t(2));
            QVERIFY(!done->isEnabled());
            // The reason below the heading, on up to three lines within the label's width.
            QVERIFY2(info->text().startsWith(QString::fromUtf8("❌ 下载失败！\na.txt failed: ")),
                     qPrintable(info->text()));
            const QStringList reason = info->text().split('\n').mid(1);
            QVERIFY(!reason.isEmpty() && reason.size() <= 3);
            for (const QString &line : reason)
                QVERIFY(info->fontMetrics().horizontalAdvance(line) <=
                        info->contentsRect().width());
            // A click on the disabled done button does nothing.
            QSignalSpy clicked(done, &QPushButton::clicked);
            QTest::mouseClick(done, Qt::LeftButton);
            QCOMPARE(clicked.count(), 0);
            QVERIFY(quitsTheEventLoop([&] { QTest::mouseClick(exit, Qt::LeftButton); }));
            QVERIFY(!QFileInfo::exists(install.filePath("a.txt")));
        }
        QCOMPARE(window.findChildren<FileUpdater *>().size(), 1);
        // How the run ended, as the host reads it.
        const RunOutcome outcome = window.finishRun();
        QCOMPARE(outcome.word, succeeds ? "installed" : "failed");
        QCOMPARE(outcome.detail, succeeds ? "1 file" : "nothing changed");
        // One host afterwards: the new one after an installation, the old one, never ended,
        // after a failure.
        QList<pid_t> hosts;
        QVERIFY(waitFor([&] { return !(hosts = processesOf(install.filePath(host))).isEmpty(); }));
        waitLongerThan(programStartMs());
        hosts = processesOf(install.filePath(host));
        QCOMPARE(hosts.size(), 1);
        QCOMPARE(hosts.contains(running), !succeeds);
        for (const pid_t pid : hosts)
            ::kill(pid, SIGKILL);
        stopProcess(running);
    }

    // Every way out of every page leaves the person with their application: the one they had,
    // untouched, when the pass never closed it; the new host after 关闭并安装 or 完成; none they
    // did not have, none for a person whose session ends, and never two.
    void everyWayOutStartsTheRightHost_data()
    {
        // How far the pass got: prompt, download, question (every file there, the host running),
        // closed (关闭并安装, installed), rollback (关闭并安装, a staged file changed meanwhile),
        // installed (at once, no host ran), failure.
        QTest::addColumn<QString>("pass");
        QTest::addColumn<QString>("leave"); // done, exit, close, logout
        QTest::addColumn<bool>("hostRan");  // before the confirmation
        QTest::addColumn<int>("started");
        // clang-format off
        QTest::newRow("closed at the prompt") << "prompt" << "close" << true << 0;
        QTest::newRow("exit during the download") << "download" << "exit" << true << 0;
        QTest::newRow("closed during the download") << "download" << "close" << true << 0;
        QTest::newRow("exit at the question") << "question" << "exit" << true << 0;
        QTest::newRow("closed at the question") << "question" << "close" << true << 0;
        QTest::newRow("the session ends at the question") << "question" << "logout" << true << 0;
        QTest::newRow("closed and installed") << "closed" << "done" << true << 1;
        QTest::newRow("exit after a rollback that followed the close") << "rollback" << "exit" << true << 1;
        QTest::newRow("closed after a rollback that followed the close") << "rollback" << "close" << true << 1;
        QTest::newRow("the session ends after a rollback") << "rollback" << "logout" << true << 0;
        QTest::newRow("done after an installation") << "installed" << "done" << false << 1;
        QTest::newRow("exit after an installation") << "installed" << "exit" << false << 0;
        QTest::newRow("closed after an installation") << "installed" << "close" << false << 0;
        QTest::newRow("the session ends after an installation") << "installed" << "logout" << false << 0;
        QTest::newRow("exit after a failure") << "failure" << "exit" << true << 0;
        QTest::newRow("closed after a failure, no host ran") << "failure" << "close" << false << 0;
        // clang-format on
    }

    void everyWayOutStartsTheRightHost()
    {
        QFETCH(QString, pass);
        QFETCH(QString, leave);
        QFETCH(bool, hostRan);
        QFETCH(int, started);
        QTemporaryDir install;
        const QString host = "wayhost-" + uniqueToken();
        copyProbe(install.filePath(host));
        writeFile(install.filePath("a.txt"), "old");
        const pid_t running = hostRan ? startProcess(install.filePath(host)) : 0;
        TestServer server;
        if (pass == "download") {
            TestServer::Reply never;
            never.mode = TestServer::Mode::Stall;
            server.serve("/f/a.txt", never);
        } else if (pass != "failure") {
            server.serve("/f/a.txt", std::string("new"));
        }
        const auto before = treeSnapshot(install.path());
        const bool installs = pass == "closed" || pass == "installed";
        {
            MainWindow window({{"a.txt", md5Of("new")}}, server.url("/f"), install.path(), host,
                              QString());
            window.show();
            if (pass != "prompt")
                QTest::mouseClick(child<QPushButton>(window, "ButBudata"), Qt::LeftButton);
            if (pass == "download")
                QVERIFY(waitFor([&] { return server.requestCount() == 1; }));
            else if (pass == "question" || pass == "closed" || pass == "rollback")
                QVERIFY(waitFor([&] { return asksToClose(window); }));
            else if (pass != "prompt")
                QVERIFY(waitFor([&] { return passOver(window); }));
            if (pass == "rollback") {
                const QStringList staged = stagedFilesBelow(install.path()).filter(".part");
                QCOMPARE(staged.size(), 1);
                writeFile(install.filePath(staged[0]), "evil");
                QTest::mouseClick(child<QPushButton>(window, "ButSucceed"), Qt::LeftButton);
                QVERIFY(waitFor([&] { return passOver(window); }));
                QVERIFY(endedOnRequest(running));
            }
            if (leave == "logout") {
                const QMetaMethod ending =
                    QMetaMethod::fromSignal(&QGuiApplication::commitDataRequest);
                int manager = 0; // never read: the window only notes that the session ends
                QVERIFY(ending.invoke(qApp, Qt::DirectConnection,
                                      QGenericArgument("QSessionManager&", &manager)));
            }
            const char *button = leave == "done" ? "ButSucceed" : "ButExit";
            QVERIFY(quitsTheEventLoop([&] {
                if (leave == "done" || leave == "exit")
                    QTest::mouseClick(child<QPushButton>(window, button), Qt::LeftButton);
                else
                    window.close();
            }));
            // What the host reads of the run: a prompt left or a download stopped was declined.
            const QString word = installs                                  ? "installed"
                                 : pass == "failure" || pass == "rollback" ? "failed"
                                                                           : "declined";
            QCOMPARE(window.finishRun().word, word);
        } // as the window run ends: the pass is finished and the host started
        const bool oldRuns = hostRan && pass != "closed" && pass != "rollback";
        if (pass == "closed")
            QVERIFY(endedOnRequest(running));
        QList<pid_t> hosts;
        QElapsedTimer clock;
        clock.start();
        if (started > 0)
            QVERIFY(waitFor([&] { return processesOf(install.filePath(host)).size() > oldRuns; }));
        // A second host, or one that should not be, would show within a few times what a start
        // takes here.
        waitLongerThan(started > 0 ? clock.elapsed() : programStartMs());
        hosts = processesOf(install.filePath(host));
        QCOMPARE(hosts.size(), started + (oldRuns ? 1 : 0));
        if (oldRuns)
            QVERIFY(hosts.contains(running));
        for (const pid_t pid : hosts)
            ::kill(pid, SIGKILL);
        stopProcess(running);
        if (installs)
            QCOMPARE(readFile(install.filePath("a.txt")), QByteArray("new"));
        else
            QCOMPARE(treeSnapshot(install.path()), before);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // A failed pass starts no host: the person who had none gets none they did not ask for.
    void exitAfterAFailureStartsNoHostThatWasNotRunning()
    {
        QTemporaryDir install;
        const QString host = "idlehost-" + uniqueToken();
        copyProbe(install.filePath(host));
        TestServer server;
        MainWindow window({{"a.txt", md5Of("a")}}, server.url("/f"), install.path(), host,
                          QString());
        window.show();
        QTest::mouseClick(child<QPushButton>(window, "ButBudata"), Qt::LeftButton);
        auto *exit = child<QPushButton>(window, "ButExit");
        QVERIFY(waitFor([&] { return passOver(window); }));
        QVERIFY(quitsTheEventLoop([&] { QTest::mouseClick(exit, Qt::LeftButton); }));
        waitLongerThan(programStartMs());
        QVERIFY(processesOf(install.filePath(host)).isEmpty());
    }

    void doneStartsTheHostAndQuits()
    {
        QTemporaryDir install;
        const QString host = "donehost-" + uniqueToken();
        copyProbe(install.filePath(host));
        const QString report = install.filePath("started");
        TestServer server;
        server.serve("/f/x", std::string("x"));
        MainWindow window({{"x", md5Of("x")}}, server.url("/f"), install.path(), host, QString());
        window.show();
        QTest::mouseClick(child<QPushButton>(window, "ButBudata"), Qt::LeftButton);
        auto *done = child<QPushButton>(window, "ButSucceed");
        QVERIFY(waitFor([&] { return done->isEnabled(); }));

        qputenv("PROBE_MODE", "report");
        qputenv("PROBE_OUT", QFile::encodeName(report));
        const bool quit = quitsTheEventLoop([&] { QTest::mouseClick(done, Qt::LeftButton); });
        qunsetenv("PROBE_MODE");
        qunsetenv("PROBE_OUT");
        QVERIFY(quit);
        QVERIFY(waitFor([&] { return QFileInfo::exists(report); }));
    }

    // A host that cannot be started still quits the updater, and says why on standard error.
    void doneWithAHostThatCannotStartSaysWhy()
    {
        QTemporaryDir install;
        TestServer server;
        server.serve("/f/x", std::string("x"));
        MainWindow window({{"x", md5Of("x")}}, server.url("/f"), install.path(), "no-such-host",
                          QString());
        window.show();
        QTest::mouseClick(child<QPushButton>(window, "ButBudata"), Qt::LeftButton);
        auto *done = child<QPushButton>(window, "ButSucceed");
        QVERIFY(waitFor([&] { return done->isEnabled(); }));

        // Standard error goes to a file for the click.
        const QString errPath = install.filePath("stderr");
        std::fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        const int file = open(QFile::encodeName(errPath).constData(), O_WRONLY | O_CREAT, 0600);
        dup2(file, STDERR_FILENO);
        const bool quit = quitsTheEventLoop([&] { QTest::mouseClick(done, Qt::LeftButton); });
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        ::close(file);
        ::close(saved);
        QVERIFY(quit);
        QVERIFY2(readFile(errPath).contains("updater: cannot start the host " +
                                            QFile::encodeName(install.filePath("no-such-host"))),
                 readFile(errPath).constData());
    }

    void cancelChangesNothingButThePreferencesFile()
    {
        QTemporaryDir install;
        writeFile(install.filePath("a.txt"), "old");
        const QString host = "cancelhost-" + uniqueToken();
        copyProbe(install.filePath(host));
        const pid_t running = startProcess(install.filePath(host));
        TestServer server;
        server.serve("/f/a.txt", std::string("new"));
        const auto before = treeSnapshot(install.path());
        {
            MainWindow window({{"a.txt", md5Of("new")}}, server.url("/f"), install.path(), host,
                              {});
            window.show();
            QVERIFY(quitsTheEventLoop([&] {
                QTest::mouseClick(child<QPushButton>(window, "ButClose"), Qt::LeftButton);
            }));
            QVERIFY(!window.findChild<FileUpdater *>());
        }
        waitLongerThan(programStartMs());
        QCOMPARE(treeSnapshot(install.path()), before);
        QCOMPARE(server.requestCount(), size_t(0));
        QVERIFY(isRunning(running));
        QVERIFY(QFileInfo(dataIni()).isFile());
        stopProcess(running);
    }

    // The event loop ending mid-download: the window run returns once the transfers in progress
    // are abandoned, nothing is installed, and libcurl is released after that.
    void eventLoopEndingDuringADownload()
    {
        QTemporaryDir install;
        TestServer server;
        const TestServer::Reply slow = TestServer::dripping("0123456789", 100);
        server.serve("/f/1", slow);
        server.serve("/f/2", std::string("2"));
        const UpdateList list{{"1", md5Of("0123456789")}, {"2", md5Of("2")}};

        server.serve("/m.xml", manifestXml({{"1", list[0].md5}, {"2", list[1].md5}}));
        UpdateChecker checker(server.url("/m.xml"), install.path());
        QVERIFY(checker.check());

        QTimer::singleShot(0, [] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (auto *ok = w->findChild<QPushButton *>("ButBudata"))
                    QTest::mouseClick(ok, Qt::LeftButton);
            }
        });
        // The loop ends once the slow file is on its way (it takes a second to arrive).
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (server.requestCount("/f/1") == 1)
                QCoreApplication::quit();
        });
        poll.start(5);
        const int result = runWindow(checker.updateList(), server.url("/f"), install.path(),
                                     "nohost-" + uniqueToken(), checker);
        QCOMPARE(result, 0);
        QCOMPARE(server.requestCount("/f/1"), size_t(1));
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
        QVERIFY(!QFileInfo::exists(install.filePath("1")));
    }

private:
    CurlGlobal m_curl;
};

QTEST_MAIN(WindowTest)
#include "tst_window.moc"
