#include "TestFiles.h"
#include "TestServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Release {
    QList<QPair<QString, QByteArray>> oldFiles; // installed before the pass
    QList<QPair<QString, QByteArray>> newFiles; // the release
};

// Writes the list file the pass runner reads.
QString writeList(const QString &dir, const QList<QPair<QString, QString>> &entries)
{
    QByteArray text;
    for (const auto &e : entries)
        text += e.second.toUtf8() + ' ' + e.first.toUtf8() + '\n';
    const QString path = dir + "/list.txt";
    writeFile(path, text);
    return path;
}

// A child whose files cannot grow past a limit, as on a full disk: writes fail with EFBIG.
class LimitedProcess : public QProcess {
public:
    explicit LimitedProcess(rlim_t sizeLimit) : m_sizeLimit(sizeLimit) {}

protected:
    void setupChildProcess() override
    {
        if (m_sizeLimit) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{m_sizeLimit, m_sizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
    }

private:
    rlim_t m_sizeLimit;
};

// Runs the real worker in a child process, optionally under a file-size limit.
int runPass(const QString &webPath, const QString &outPath, const QString &list,
            rlim_t sizeLimit = 0)
{
    LimitedProcess process(sizeLimit);
    process.start(QStringLiteral(TEST_HELPER_DIR "/pass_runner"), {webPath, outPath, list});
    if (!process.waitForFinished(120000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

// Hostile conditions for a download pass. In each, the pass fails and the installation is
// byte-for-byte what it was, with no staged file left.
class FaultTest : public QObject {
    Q_OBJECT

private slots:
    void faults_data()
    {
        QTest::addColumn<QString>("fault");
        // clang-format off
        QTest::newRow("404 page for one file") << "404";
        QTest::newRow("connection dropped mid-body") << "drop";
        QTest::newRow("redirect to a local file") << "file-redirect";
        QTest::newRow("file-size limit (disk full)") << "fsize";
        QTest::newRow("directory standing at a target") << "directory";
        QTest::newRow("target under a regular file") << "enotdir";
        QTest::newRow("body that never ends within the limit (slow)") << "drip";
        // clang-format on
    }

    void faults()
    {
        QFETCH(QString, fault);
        if (fault == "drip" && qEnvironmentVariableIsSet("SKIP_SLOW"))
            QSKIP("slow");
        QTemporaryDir install;
        writeFile(install.filePath("app"), "old app");
        writeFile(install.filePath("lib/core.so"), QByteArray(5000, 'o'));
        writeFile(install.filePath("blocker"), "a regular file");
        TestServer server;
        const QByteArray big(300000, 'n');
        QList<QPair<QString, QString>> entries{
            {"app", md5Of("new app")}, {"lib/core.so", md5Of(big)}, {"z/last.bin", md5Of("last")}};
        server.serve("/f/app", std::string("new app"));
        server.serve("/f/lib/core.so", big);
        server.serve("/f/z/last.bin", std::string("last"));
        writeFile(install.filePath("z/keep"), "so the directory exists already");

        TestServer::Reply reply;
        rlim_t sizeLimit = 0;
        if (fault == "404") {
            reply.status = 404;
            reply.body = "<h1>Not Found</h1>";
            server.serve("/f/lib/core.so", reply);
        } else if (fault == "drop") {
            reply.mode = TestServer::Mode::DropAfter;
            reply.body = big.toStdString();
            reply.dropAfter = 100000;
            server.serve("/f/lib/core.so", reply);
        } else if (fault == "file-redirect") {
            server.redirect("/f/lib/core.so", "file:///etc/passwd");
        } else if (fault == "fsize") {
            sizeLimit = 100000; // the 300 kB file cannot be written in full
        } else if (fault == "directory") {
            QDir().mkpath(install.filePath("z/last.bin/inside"));
        } else if (fault == "enotdir") {
            entries.append({"blocker/x", md5Of("x")});
            server.serve("/f/blocker/x", std::string("x"));
        } else if (fault == "drip") {
            // 100 s at one byte a tenth: past the 30 s limit.
            server.serve("/f/lib/core.so", TestServer::dripping(std::string(1000, 'd'), 100));
        }
        const auto before = treeSnapshot(install.path());
        QTemporaryDir work;
        const QString list = writeList(work.path(), entries);

        QCOMPARE(runPass(server.url("/f"), install.path(), list, sizeLimit), 1);
        QCOMPARE(treeSnapshot(install.path()), before);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // The worker ended with SIGKILL at random moments: every file is entirely old or entirely new
    // (staged leftovers allowed), and the next pass removes the leftovers and converges.
    void killedAtRandomMoments()
    {
        const int files = 12;
        QTemporaryDir install;
        TestServer server;
        QList<QPair<QString, QString>> entries;
        QMap<QString, QByteArray> oldBytes, newBytes;
        for (int i = 0; i < files; ++i) {
            const QString path = QStringLiteral("d%1/file%2.bin").arg(i % 3).arg(i);
            newBytes[path] = QByteArray(400000 + i, char('A' + i));
            if (i % 4 != 3) { // a few files are new to the installation
                oldBytes[path] = QByteArray(1000 + i, char('a' + i));
                writeFile(install.filePath(path), oldBytes[path]);
            }
            server.serve("/f/" + path.toStdString(), newBytes[path]);
            entries.append({path, md5Of(newBytes[path])});
        }
        QTemporaryDir work;
        const QString list = writeList(work.path(), entries);

        // How long an undisturbed pass takes here, to spread the kills over it.
        QTemporaryDir probe;
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(runPass(server.url("/f"), probe.path(), list), 0);
        const int passMs = int(clock.elapsed()) + 20;

        bool sawMixed = false;
        for (int round = 0; round < 25; ++round) {
            QProcess process;
            process.start(QStringLiteral(TEST_HELPER_DIR "/pass_runner"),
                          {server.url("/f"), install.path(), list});
            QVERIFY(process.waitForStarted());
            QTest::qSleep(1 + QRandomGenerator::global()->bounded(passMs)); // qSleep refuses 0
            // The pid stays valid (the child is not reaped while no events run); never 0, which
            // would signal the whole process group.
            const qint64 pid = process.processId();
            QVERIFY(pid > 0);
            ::kill(pid_t(pid), SIGKILL);
            process.waitForFinished();

            int fresh = 0;
            for (const auto &e : entries) {
                const QString local = install.filePath(e.first);
                const QByteArray now = readFile(local);
                const bool isNew = now == newBytes[e.first];
                const bool isOld = oldBytes.contains(e.first) ? now == oldBytes[e.first]
                                                              : !QFileInfo::exists(local);
                QVERIFY2(isNew || isOld,
                         qPrintable(e.first + " is torn in round " + QString::number(round)));
                fresh += isNew;
            }
            sawMixed |= fresh > 0 && fresh < files;
            // Put the old installation back for the next round (leftovers stay, on purpose).
            for (const auto &e : entries) {
                if (oldBytes.contains(e.first))
                    writeFile(install.filePath(e.first), oldBytes[e.first]);
                else
                    QFile::remove(install.filePath(e.first));
            }
        }
        qInfo("a kill landed inside the commit in at least one round: %s", sawMixed ? "yes" : "no");

        QCOMPARE(runPass(server.url("/f"), install.path(), list), 0);
        for (const auto &e : entries)
            QCOMPARE(readFile(install.filePath(e.first)), newBytes[e.first]);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }
};

QTEST_GUILESS_MAIN(FaultTest)
#include "tst_faults.moc"
