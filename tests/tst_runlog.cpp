#include "PassRunner.h"
#include "Programs.h"
#include "TestFiles.h"
#include "TestServer.h"

#include "update/base/LoggableText.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace {

QString logPath()
{
    return QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME")) + "/updater/updater.log";
}

// The lines of the log, each of which must be whole: a time, then a first line, a diagnostic
// line or an outcome.
QStringList logLines(const QString &path)
{
    QStringList lines = QString::fromUtf8(readFile(path)).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool isWholeLine(const QString &line)
{
    static const QRegularExpression shape(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "
        "(updater [0-9.]+ pid \\d+: .*|\\[\\d+\\] updater: .*|\\[\\d+\\] outcome: .*)$");
    return shape.match(line).hasMatch();
}

int modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

} // namespace

// The log every run appends to, for support afterwards: read back from the real updater.
class RunLogTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QFile::remove(logPath());
        QFile::remove(logPath() + ".1");
    }

    // A check that finds nothing to do adds its first line and its outcome, nothing else; a URL
    // loses its credentials and query, which may carry a token.
    void aWarmCheckAddsTwoLines()
    {
        QTemporaryDir install;
        writeFile(install.filePath("a.txt"), "a");
        TestServer server;
        server.serve("/update.xml", manifestXml({{"a.txt", md5Of("a")}}));
        const QString manifest =
            server.url("/update.xml").replace("http://", "http://user:secret@") + "?token=42";
        const ProgramRun run = runProgram(
            updaterBinary(), {"WebXmlPath:" + manifest, "WebPath:" + server.url("/f?key=7"),
                              "OutPath:" + install.path(), "ReStart:host"});
        QCOMPARE(run.exitCode, 0);
        const QStringList lines = logLines(logPath());
        QCOMPARE(lines.size(), 2);
        for (const QString &line : lines)
            QVERIFY2(isWholeLine(line), qPrintable(line));
        QVERIFY2(lines[0].contains(
                     QStringLiteral(" updater %1 pid ").arg(QStringLiteral(UPDATER_VERSION))),
                 qPrintable(lines[0]));
        QVERIFY2(lines[0].endsWith(
                     QStringLiteral(": WebXmlPath:%1 WebPath:%2 OutPath:%3 ReStart:host")
                         .arg(server.url("/update.xml"), server.url("/f"), install.path())),
                 qPrintable(lines[0]));
        QVERIFY(!lines[0].contains("secret") && !lines[0].contains("token"));
        QVERIFY(lines[1].endsWith("outcome: up to date"));
        // Every line names the run's process, so runs that overlap are told apart.
        const QString pid = lines[0].section(" pid ", 1).section(':', 0, 0);
        QCOMPARE(lines[1].section(' ', 1, 1), "[" + pid + "]");
        // The user's alone: it names their installations and servers.
        QCOMPARE(modeOf(logPath()), 0600);
        QCOMPARE(modeOf(QFileInfo(logPath()).path()), 0700);
    }

    // A refusal's lines go to the log as to standard error, with the outcome after them; the
    // URL they name has lost its credentials and query there too.
    void aFailedCheckLogsItsReason()
    {
        QTemporaryDir install;
        TestServer server; // the manifest answers 404
        const QString manifest =
            server.url("/update.xml").replace("http://", "http://alice:PW@") + "?token=T";
        const ProgramRun run =
            runProgram(updaterBinary(), {"WebXmlPath:" + manifest, "WebPath:" + server.url("/f"),
                                         "OutPath:" + install.path(), "ReStart:host"});
        QCOMPARE(run.exitCode, 1);
        const QStringList lines = logLines(logPath());
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[1].contains("updater: cannot fetch the manifest: ") &&
                     lines[1].contains("404") && lines[1].contains(server.url("/update.xml")),
                 qPrintable(lines[1]));
        for (const QByteArray &secret : {QByteArray("PW"), QByteArray("token")}) {
            QVERIFY2(!readFile(logPath()).contains(secret), qPrintable(lines.join('\n')));
            QVERIFY2(!run.err.contains(secret), run.err.constData());
        }
        QVERIFY2(run.err.contains(lines[1].section(' ', 2).toUtf8()), run.err.constData());
        QVERIFY(lines[2].endsWith("outcome: failed (the check)"));
    }

    // Many runs of several installations at once: every line whole; the log past 1 MiB is
    // renamed aside once, the lines of both files together all the runs wrote.
    void writersAtOnceAndRotation()
    {
        const QByteArray filler = "0000-00-00T00:00:00.000Z outcome: filler\n";
        QByteArray old;
        while (old.size() < 1024 * 1024 - 2000)
            old += filler;
        writeFile(logPath(), old);
        TestServer server;
        QTemporaryDir a, b;
        const auto runs = [&](const QString &install) {
            for (int i = 0; i < 15; ++i)
                runProgram(updaterBinary(),
                           {"WebXmlPath:" + server.url("/none.xml"), "WebPath:" + server.url("/f"),
                            "OutPath:" + install, "ReStart:host"});
        };
        std::thread first([&] { runs(a.path()); });
        runs(b.path());
        first.join();

        QVERIFY(QFileInfo::exists(logPath() + ".1"));
        const QStringList rotated = logLines(logPath() + ".1"), current = logLines(logPath());
        QVERIFY(readFile(logPath() + ".1").startsWith(old));
        QVERIFY(!readFile(logPath()).contains("filler"));
        int written = 0;
        for (const QString &line : rotated + current) {
            if (line.contains("filler"))
                continue;
            QVERIFY2(isWholeLine(line), qPrintable(line));
            ++written;
        }
        QCOMPARE(written, 2 * 15 * 3);
        QCOMPARE(modeOf(logPath()), 0600);
    }

    // Whatever a line carries from outside, it stays one line and shows no secret: the rule every
    // line on standard error and in the log goes through.
    void aLineShowsNoSecretAndNoControl_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        // clang-format off
        QTest::newRow("credentials and a query")
            << "cannot fetch http://alice:PW@h:8/u.xml?token=T: 404" << "cannot fetch http://h:8/u.xml: 404";
        QTest::newRow("a fragment, in brackets, before a full stop")
            << "see (https://h/u#key=1)." << "see (https://h/u).";
        QTest::newRow("a proxy's credentials") << "through the proxy http://bob:pw@p:3128"
                                               << "through the proxy http://p:3128";
        QTest::newRow("an @ in the path is no user") << "http://h/a@b/c" << "http://h/a@b/c";
        QTest::newRow("two URLs") << "https://u@a/x?1 and ftp://b/y?2" << "https://a/x and ftp://b/y";
        QTest::newRow("a forged line") << "a\nupdater: outcome: installed 99 files"
                                       << "a\\x0aupdater: outcome: installed 99 files";
        QTest::newRow("terminal escapes, DEL and C1")
            << QString("\x1b[2J\x7f") + QChar(0x9b) + "x" << "\\x1b[2J\\x7f\\x9bx";
        QTest::newRow("plain text") << "a/b.txt failed: é" << "a/b.txt failed: é";
        // clang-format on
    }

    void aLineShowsNoSecretAndNoControl()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        QCOMPARE(loggableLine(text), line);
    }

    // A file's failure names its URL without the credentials WebPath carries.
    void aFailedFileShowsNoCredentials()
    {
        QTemporaryDir install, work;
        TestServer server; // every file answers 404
        const QString list = writePassList(work.path(), {UpdateEntry("a.txt", md5Of("a"))});
        const ProgramRun run = runChildPass(server.url("/f").replace("http://", "http://alice:PW@"),
                                            install.path(), list);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("a.txt failed: ") &&
                     run.err.contains(server.url("/f/a.txt").toUtf8()),
                 run.err.constData());
        QVERIFY2(!run.err.contains("PW"), run.err.constData());
    }

    // A manifest path that would forge a line is refused whole, named with its characters shown.
    void aPathWithAControlCharacterIsRefused()
    {
        QTemporaryDir install;
        TestServer server;
        server.serve("/update.xml",
                     "<files><file path=\"a&#10;updater: outcome: installed 99 files&#27;[2J\" "
                     "md5=\"" +
                         md5Of("a").toStdString() + "\"/><file path=\"b\" md5=\"" +
                         md5Of("b").toStdString() + "\"/></files>");
        const ProgramRun run =
            runProgram(updaterBinary(),
                       {"WebXmlPath:" + server.url("/update.xml"), "WebPath:" + server.url("/f"),
                        "OutPath:" + install.path(), "ReStart:host"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("control character") &&
                     run.err.contains("a\\x0aupdater: outcome: installed 99 files\\x1b[2J"),
                 run.err.constData());
        QVERIFY(!run.err.contains('\x1b'));
        for (const QString &line : logLines(logPath()))
            QVERIFY2(isWholeLine(line) && !line.section(" ", 2).startsWith("outcome: installed"),
                     qPrintable(line));
    }

    // What stands at the log's name and is not this user's plain file with one name is never
    // opened for good, and a FIFO is never waited on: the run goes on without a log.
    void whatIsNotTheUsersLogIsLeftAlone_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a FIFO") << "fifo";
        QTest::newRow("a folder") << "folder";
        QTest::newRow("a second name of another file") << "hard link";
        QTest::newRow("a link to another file") << "link";
        QTest::newRow("another user's file") << "foreign";
    }

    void whatIsNotTheUsersLogIsLeftAlone()
    {
        QFETCH(QString, kind);
        QVERIFY(QDir().mkpath(QFileInfo(logPath()).path()));
        const QByteArray path = QFile::encodeName(logPath());
        QTemporaryDir other;
        const QString otherFile = other.filePath("other");
        if (kind == "fifo") {
            QVERIFY(::mkfifo(path.constData(), 0600) == 0);
        } else if (kind == "folder") {
            QVERIFY(QDir().mkdir(logPath()));
        } else if (kind == "link") {
            writeFile(otherFile, "not a log\n");
            QVERIFY(QFile::link(otherFile, logPath()));
        } else if (kind == "hard link") {
            writeFile(otherFile, "not a log\n");
            QVERIFY(::link(QFile::encodeName(otherFile).constData(), path.constData()) == 0);
        } else {
            writeFile(logPath(), "not a log\n");
            if (::geteuid() != 0)
                QSKIP("giving a file to another user takes root");
            QVERIFY(::chown(path.constData(), 65534, 65534) == 0);
        }
        QTemporaryDir install;
        writeFile(install.filePath("a.txt"), "a");
        TestServer server;
        server.serve("/update.xml", manifestXml({{"a.txt", md5Of("a")}}));
        const ProgramRun run =
            runProgram(updaterBinary(),
                       {"WebXmlPath:" + server.url("/update.xml"), "WebPath:" + server.url("/f"),
                        "OutPath:" + install.path(), "ReStart:host"});
        QCOMPARE(run.exitCode, 0);
        if (kind == "hard link" || kind == "link")
            QCOMPARE(readFile(otherFile), QByteArray("not a log\n"));
        if (kind == "foreign")
            QCOMPARE(readFile(logPath()), QByteArray("not a log\n"));
        if (kind == "folder")
            QVERIFY(QDir().rmdir(logPath()));
        else
            QVERIFY(QFile::remove(logPath()));
    }

    // A folder at the backup's name: the rename fails, so the log is emptied instead, once, with a
    // line that says so; it stays within its bound and the newest lines follow.
    void aLogThatCannotBeRenamedIsEmptied()
    {
        QVERIFY(QDir().mkpath(QFileInfo(logPath()).path()));
        QVERIFY(QDir().mkdir(logPath() + ".1"));
        QByteArray old;
        while (old.size() < 1024 * 1024 + 100)
            old += "0000-00-00T00:00:00.000Z outcome: filler\n";
        writeFile(logPath(), old);
        TestServer server;
        QTemporaryDir install;
        for (int i = 0; i < 3; ++i)
            runProgram(updaterBinary(),
                       {"WebXmlPath:" + server.url("/none.xml"), "WebPath:" + server.url("/f"),
                        "OutPath:" + install.path(), "ReStart:host"});
        const QStringList lines = logLines(logPath());
        QVERIFY(QDir().rmdir(logPath() + ".1"));
        QCOMPARE(lines.size(), 1 + 3 * 3);
        QVERIFY2(lines[0].contains("updater: the log could not be renamed aside (Is a directory), "
                                   "so it was emptied to stay within its bound"),
                 qPrintable(lines[0]));
        for (const QString &line : lines)
            QVERIFY2(isWholeLine(line), qPrintable(line));
    }
};

QTEST_GUILESS_MAIN(RunLogTest)
#include "tst_runlog.moc"
