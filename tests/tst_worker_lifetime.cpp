#include "TestFiles.h"
#include "TestServer.h"
#include "Wait.h"
#include "WorkerPass.h"

#include "update/install/FileUpdater.h"
#include "update/net/CurlGlobal.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

// The worker object itself: its result never from within start(), silence once it is destroyed
// mid-transfer, and nothing more once it has answered.
class WorkerLifetimeTest : public QObject {
    Q_OBJECT

private slots:
    void emptyListReportsSuccessOnTheNextTick()
    {
        QTemporaryDir install;
        FileUpdater updater({}, QStringLiteral("http://127.0.0.1:1"), install.path(), nullptr);
        QSignalSpy finished(&updater, &FileUpdater::finished);
        QSignalSpy progress(&updater, &FileUpdater::progressUpdated);
        updater.start();
        QCOMPARE(finished.count(), 0); // never from within start()
        QVERIFY(finished.wait(1000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(progress.count(), 0);
    }

    // Destruction during a transfer abandons it at once; nothing is installed, and no signal
    // arrives afterwards. When the interrupted file is the last one, only the check before the
    // commit stands between it and the installation.
    void destructionDuringATransferWaitsAndStaysSilent_data()
    {
        QTest::addColumn<bool>("another");
        QTest::newRow("another file after the interrupted one") << true;
        QTest::newRow("the interrupted file is the only one") << false;
    }

    void destructionDuringATransferWaitsAndStaysSilent()
    {
        QFETCH(bool, another);
        QTemporaryDir install;
        writeFile(install.filePath("a.txt"), "old");
        TestServer server;
        // Ten seconds of bytes: long past the moment of destruction.
        const std::string drip(100, 'd');
        server.serve("/files/a.txt", TestServer::dripping(drip, 100));
        UpdateList list{{"a.txt", md5Of(QByteArray::fromStdString(drip))}};
        if (another)
            list.append(served(server, "b.txt", "b"));
        const auto before = treeSnapshot(install.path());

        auto updater =
            std::make_unique<FileUpdater>(list, server.url("/files"), install.path(), nullptr);
        QSignalSpy progress(updater.get(), &FileUpdater::progressUpdated);
        QSignalSpy finished(updater.get(), &FileUpdater::finished);
        QElapsedTimer clock;
        clock.start();
        updater->start();
        QVERIFY(waitFor([&] { return server.requestCount("/files/a.txt") == 1; }, 5000));
        const qint64 firstRequest = clock.restart();
        updater.reset();
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        const int shown = progress.count();
        // Nothing of the pass reports after its end: given as long as the pass took to start.
        waitLongerThan(firstRequest, 3);
        QCOMPARE(progress.count(), shown);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(treeSnapshot(install.path()), before);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    void timerStopsAfterTheResultAndASecondStartDoesNothing()
    {
        QTemporaryDir install;
        TestServer server;
        const UpdateList list{served(server, "a", "a")};
        FileUpdater updater(list, server.url("/files"), install.path(), nullptr);
        QSignalSpy finished(&updater, &FileUpdater::finished);
        auto *timer = updater.findChild<QTimer *>();
        QVERIFY(timer && timer->isActive());
        QElapsedTimer clock;
        clock.start();
        updater.start();
        QVERIFY(finished.wait(10000));
        QVERIFY(!timer->isActive());
        updater.start();
        // A second pass would have asked for the file by now: as long as the first one took.
        waitLongerThan(clock.elapsed(), 3);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(server.requestCount(), size_t(1));
    }

private:
    CurlGlobal m_curl;
};

QTEST_GUILESS_MAIN(WorkerLifetimeTest)
#include "tst_worker_lifetime.moc"
