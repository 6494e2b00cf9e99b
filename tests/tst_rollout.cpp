#include "Programs.h"
#include "TestFiles.h"
#include "TestServer.h"

#include "update/check/UpdateChecker.h"
#include "update/net/CurlGlobal.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString otherUser = QStringLiteral("65534");

// A release of one file, which the installation lacks, with the given rollout element(s).
QByteArray rolledOut(const QByteArray &rollout)
{
    // The installation has no app, so without a rollout the file would be due. That makes an empty
    // plan the rollout's doing.
    QByteArray xml = manifestXml({{"app", md5Of("app 2")}});
    xml.insert(xml.lastIndexOf("</files>"), rollout);
    return xml;
}

QByteArray rolloutXml(qint64 start, const QByteArray &hours)
{
    // Qt::ISODate writes a UTC time to the second with a final Z, the form the checker can read;
    // the rows of malformed starts further down depart from it. hours is text and goes in as
    // given.
    return "  <rollout start=\"" +
           QDateTime::fromSecsSinceEpoch(start, Qt::UTC).toString(Qt::ISODate).toUtf8() +
           "\" hours=\"" + hours + "\"/>\n";
}

QString iso(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

struct Checked {
    bool offered = false;
    QString notes;
};

Checked check(const QString &url, const QString &install, const QString &cacheDir)
{
    UpdateChecker checker(url, install, {}, QString(), cacheDir);
    Checked checked;
    if (!checker.check())
        qWarning("the check failed");
    checked.offered = !checker.plan().isEmpty();
    checked.notes = checker.notes().join('\n');
    return checked;
}

QByteArray cohortLine(double cohort)
{
    // 17 significant digits are enough to read back the same double, and the g format drops
    // trailing zeros: 0.25 gives "cohort 0.25", 0 gives "cohort 0", and 0.99 gives "cohort
    // 0.98999999999999999".
    return "cohort " + QByteArray::number(cohort, 'g', 17) + '\n';
}

} // namespace

// A staged rollout: a release reaches an installation once its place comes, a place drawn once
// and kept by the installation; a rollout that cannot be read reaches no one.
class RolloutTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { m_curl = std::make_unique<CurlGlobal>(); }

    void offeredOnceItsTurnComes_data()
    {
        QTest::addColumn<double>("cohort");
        QTest::addColumn<qint64>("startAgo"); // seconds before now; negative: ahead
        QTest::addColumn<QByteArray>("hours");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<qint64>("turnAfterStart"); // for a turn still to come: its offset
        // clang-format off
        QTest::newRow("before the start") << 0.0 << qint64(-3600) << QByteArray("1") << false << qint64(0);
        // With one hour, the turn of 0.99 comes 0.99 * 3600 = 3564 seconds after the start, well
        // within the 7200 gone.
        QTest::newRow("after the end") << 0.99 << qint64(7200) << QByteArray("1") << true << qint64(0);
        QTest::newRow("half way, cohort below") << 0.25 << qint64(1800) << QByteArray("1") << true << qint64(0);
        // The turn is at 0.75 * 3600 = 2700 seconds, 900 still to come; in the row above it was at
        // 900, with 1800 gone.
        QTest::newRow("half way, cohort above") << 0.75 << qint64(1800) << QByteArray("1") << false << qint64(2700);
        // 72 hours are 259200 seconds and half of them 129600; the day gone, 86400 seconds, is a
        // third.
        QTest::newRow("a day of 72 hours gone, cohort above a third") << 0.5 << qint64(86400) << QByteArray("72") << false << qint64(129600);
        // clang-format on
    }

    void offeredOnceItsTurnComes()
    {
        QFETCH(double, cohort);
        QFETCH(qint64, startAgo);
        QFETCH(QByteArray, hours);
        QFETCH(bool, offered);
        QFETCH(qint64, turnAfterStart);
        QTemporaryDir install, cache;
        writeFile(install.filePath(".upd-cohort"), cohortLine(cohort));
        // startAgo counts backwards, so -3600 puts the start an hour ahead. The rows keep their
        // turns at least 900 seconds away from now, so a slow run does not change the outcome.
        const qint64 start = QDateTime::currentSecsSinceEpoch() - startAgo;
        TestServer server;
        server.serve("/update.xml", rolledOut(rolloutXml(start, hours)));
        const Checked checked = check(server.url("/update.xml"), install.path(), cache.path());
        QCOMPARE(checked.offered, offered);
        if (!offered)
            QVERIFY2(checked.notes.contains("is rolling out; this installation's turn comes at " +
                                            iso(start + turnAfterStart)),
                     qPrintable(checked.notes));
        // The place is the installation's, and nothing else of it changed.
        QCOMPARE(readFile(install.filePath(".upd-cohort")), cohortLine(cohort));
        // The name begins with a dot, so QDir::Hidden is needed to see it; the list also shows
        // that the check left no other file.
        QCOMPARE(QDir(install.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{".upd-cohort"});
    }

    // A rollout the updater cannot read holds the release back from every installation, with a
    // line naming the fault; the tool never writes one and --verify names it.
    void aMalformedRolloutHoldsTheReleaseBack_data()
    {
        QTest::addColumn<QByteArray>("rollout");
        QTest::addColumn<QString>("fault");
        // Readable, and over long ago: alone it would let the release through, so in the last row
        // it is the doubling that holds the release back.
        const QByteArray good = rolloutXml(QDateTime::currentSecsSinceEpoch() - 86400, "1");
        // clang-format off
        QTest::newRow("a start with a zone") << QByteArray("<rollout start=\"2026-12-20T09:00:00+01:00\" hours=\"1\"/>") << "rollout start \"2026-12-20T09:00:00+01:00\" is not a time in UTC";
        QTest::newRow("a start without seconds") << QByteArray("<rollout start=\"2026-12-20T09:00Z\" hours=\"1\"/>") << "is not a time in UTC";
        // The text has the right form but the calendar has no such day, so matching the pattern is
        // not enough.
        QTest::newRow("no such day") << QByteArray("<rollout start=\"2026-02-30T09:00:00Z\" hours=\"1\"/>") << "is not a time in UTC";
        QTest::newRow("no start") << QByteArray("<rollout hours=\"1\"/>") << "rollout start \"\"";
        QTest::newRow("zero hours") << QByteArray("<rollout start=\"2026-12-20T09:00:00Z\" hours=\"0\"/>") << "rollout hours \"0\" are not a whole number from 1";
        QTest::newRow("a fraction of hours") << QByteArray("<rollout start=\"2026-12-20T09:00:00Z\" hours=\"1.5\"/>") << "rollout hours \"1.5\"";
        QTest::newRow("a sign") << QByteArray("<rollout start=\"2026-12-20T09:00:00Z\" hours=\"+5\"/>") << "rollout hours \"+5\"";
        QTest::newRow("two of them") << good + good << "more than one rollout element";
        // clang-format on
    }

    void aMalformedRolloutHoldsTheReleaseBack()
    {
        QFETCH(QByteArray, rollout);
        QFETCH(QString, fault);
        QTemporaryDir install, cache;
        TestServer server;
        const QByteArray manifest = rolledOut(rollout);
        server.serve("/update.xml", manifest);
        const Checked checked = check(server.url("/update.xml"), install.path(), cache.path());
        QVERIFY(!checked.offered);
        QVERIFY2(checked.notes.contains("is held back from every installation: ") &&
                     checked.notes.contains(fault),
                 qPrintable(checked.notes));
        // The real program: exit 0, no window, the line.
        const ProgramRun run = runProgram(
            updaterBinary(), {"WebXmlPath:" + server.url("/update.xml"), "WebPath:" + server.url(),
                              "OutPath:" + install.path(), "ReStart:app"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains("updater: the release of") && run.err.contains(fault.toUtf8()),
                 run.err.constData());
        // The bytes that were served go to the tool as a file. Exit code 1 alone could have
        // another cause, so the message is checked too.
        writeFile(install.filePath("update.xml"), manifest);
        const ProgramRun verify =
            runProgram(TOOL_BINARY, {"--verify", install.filePath("update.xml"), install.path()});
        QCOMPARE(verify.exitCode, 1);
        QVERIFY2(verify.err.contains("holds the release back from every installation"),
                 verify.err.constData());
    }

    // The place is drawn once from the system's random source and kept by the installation: the
    // same on the next check, after the user's cache went, and against a store that says
    // otherwise; where the installation cannot be written, the user's store keeps it.
    void theCohortBelongsToTheInstallation()
    {
        QTemporaryDir install, cache;
        TestServer server;
        const qint64 start = QDateTime::currentSecsSinceEpoch() + 3600; // no one yet
        server.serve("/update.xml", rolledOut(rolloutXml(start, "1000")));
        const QString url = server.url("/update.xml");
        const auto turn = [&](const QString &cacheDir) {
            const QString notes = check(url, install.path(), cacheDir).notes;
            return notes.mid(notes.indexOf("turn comes at"));
        };
        const QString first = turn(cache.path());
        const QByteArray drawn = readFile(install.filePath(".upd-cohort"));
        QVERIFY2(drawn.startsWith("cohort 0.") || drawn == "cohort 0\n", drawn.constData());
        const QStringList stores = QDir(cache.path()).entryList({"cohort-*"}, QDir::Files);
        QCOMPARE(stores.size(), 1);
        QCOMPARE(readFile(cache.filePath(stores.first())), drawn);
        QCOMPARE(turn(cache.path()), first);
        QTemporaryDir emptied;
        QCOMPARE(turn(emptied.path()), first);
        // A store that differs gives way to the installation's file, and is put right.
        writeFile(cache.filePath(stores.first()), cohortLine(0.5));
        QCOMPARE(turn(cache.path()), first);
        QCOMPARE(readFile(cache.filePath(stores.first())), drawn);
        // An installation's file past its bound is not read: the store's place holds, and the
        // file is written again.
        writeFile(install.filePath(".upd-cohort"), "cohort 0.25" + QByteArray(300, ' ') + "\n");
        QCOMPARE(turn(cache.path()), first);
        QCOMPARE(readFile(install.filePath(".upd-cohort")), drawn);
        // Two installations draw two places (from the system's source, not from the path).
        QTemporaryDir other;
        check(url, other.path(), cache.path());
        QVERIFY(readFile(other.filePath(".upd-cohort")) != drawn);
    }

    void anInstallationOthersCannotWriteKeepsTheUsersPlace()
    {
        if (::geteuid() != 0)
            QSKIP("needs root: another user");
        QTemporaryDir top, home;
        // QTemporaryDir makes a folder only its owner can enter. 0755 lets the other user in
        // without letting it write, and install below it belongs to root.
        QVERIFY(::chmod(QFile::encodeName(top.path()).constData(), 0755) == 0);
        QVERIFY(::chown(QFile::encodeName(home.path()).constData(), 65534, 65534) == 0);
        const QString install = top.filePath("install");
        QVERIFY(QDir().mkpath(install));
        TestServer server;
        server.serve("/update.xml",
                     rolledOut(rolloutXml(QDateTime::currentSecsSinceEpoch() + 3600, "1000")));
        ProgramOptions options;
        for (const char *name : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                 "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
            options.environment.insert(name, home.path());
        const auto run = [&] {
            // setpriv goes from root to the other user and clears the extra groups, so the
            // permissions of the installation apply to the updater. The variables above send its
            // caches and settings to home, which that user owns.
            return runProgram("setpriv",
                              {"--reuid=" + otherUser, "--regid=" + otherUser, "--clear-groups",
                               updaterBinary(), "WebXmlPath:" + server.url("/update.xml"),
                               "WebPath:" + server.url(), "OutPath:" + install, "ReStart:app"},
                              options);
        };
        const ProgramRun first = run();
        QCOMPARE(first.exitCode, 0);
        QVERIFY2(first.err.contains("turn comes at"), first.err.constData());
        QVERIFY2(!first.err.contains("cannot keep"), first.err.constData());
        QVERIFY(!QFileInfo::exists(install + "/.upd-cohort"));
        const QByteArray line = first.err.mid(first.err.indexOf("turn comes at"));
        // Two further runs, both new processes. The installation holds no place, so the same turn
        // has to come from what the first run kept for the user.
        QCOMPARE(run().err.mid(run().err.indexOf("turn comes at")), line);
    }

private:
    std::unique_ptr<CurlGlobal> m_curl;
};

QTEST_GUILESS_MAIN(RolloutTest)
#include "tst_rollout.moc"
