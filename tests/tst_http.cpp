#include "CurlGlobal.h"
#include "TestFiles.h"
#include "TestServer.h"

#include "update/net/Http.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

class HttpTest : public QObject {
    Q_OBJECT

private slots:

    // Both operations against the same replies. fetchUrl wants exactly 200; downloadFile refuses
    // error pages (400 and up) and transfers that do not complete.
    void replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("fetched");
        QTest::addColumn<bool>("downloaded");

        // clang-format off
        QTest::newRow("200") << 200 << QByteArray("payload") << true << true;
        QTest::newRow("200 empty") << 200 << QByteArray() << true << true;
        QTest::newRow("404 page") << 404 << QByteArray("<h1>Not Found</h1>") << false << false;
        QTest::newRow("500 page") << 500 << QByteArray("oops") << false << false;
        QTest::newRow("204") << 204 << QByteArray() << false << true;
        QTest::newRow("203 with body") << 203 << QByteArray("x") << false << true;
        // clang-format on
    }

    void replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, fetched);
        QFETCH(bool, downloaded);

        TestServer server;
        TestServer::Reply reply;
        reply.status = status;
        reply.body = body.toStdString();
        server.serve("/r", reply);

        QByteArray got = "stale";
        QCOMPARE(fetchUrl(server.url("/r"), got), fetched);
        if (fetched)
            QCOMPARE(got, body);

        QTemporaryDir dir;
        const QString path = dir.filePath("out");
        QCOMPARE(downloadFile(server.url("/r"), path), downloaded);
        if (downloaded)
            QCOMPARE(readFile(path), body);
        else
            QVERIFY(readFile(path).isEmpty()); // the error page never reaches the file
    }

    void redirectKeepsOnlyTheFinalBody()
    {
        TestServer server;
        TestServer::Reply hop;
        hop.status = 302;
        hop.body = "moved";
        hop.headers["Location"] = "/second";
        server.serve("/first", hop);
        server.redirect("/second", "/final", 301);
        server.serve("/final", std::string("final body"));

        QByteArray body;
        QVERIFY(fetchUrl(server.url("/first"), body));
        QCOMPARE(body, QByteArray("final body"));

        QTemporaryDir dir;
        QVERIFY(downloadFile(server.url("/first"), dir.filePath("f")));
        QCOMPARE(readFile(dir.filePath("f")), QByteArray("final body"));
        QCOMPARE(server.requestCount(), size_t(6));
    }

    void redirectToAnErrorPage()
    {
        TestServer server;
        server.redirect("/old", "/gone");
        QByteArray body;
        QVERIFY(!fetchUrl(server.url("/old"), body));
        QTemporaryDir dir;
        QVERIFY(!downloadFile(server.url("/old"), dir.filePath("f")));
    }

    void headersOfEachRequestKind()
    {
        TestServer server;
        server.serve("/m", std::string("m"));
        QByteArray body;
        QVERIFY(fetchUrl(server.url("/m"), body));
        QTemporaryDir dir;
        QVERIFY(downloadFile(server.url("/m"), dir.filePath("f")));

        const auto requests = server.requests();
        QCOMPARE(requests.size(), size_t(2));
        QCOMPARE(requests[0].header("User-Agent"), std::string("Qt-Updater/1.0 (libcurl)"));
        QVERIFY(requests[0].header("Accept-Encoding").find("gzip") != std::string::npos);
        // The same agent on file requests, for servers that refuse anonymous clients; still no
        // Accept-Encoding, so a file arrives exactly as stored.
        QCOMPARE(requests[1].header("User-Agent"), std::string("Qt-Updater/1.0 (libcurl)"));
        QVERIFY(!requests[1].hasHeader("Accept-Encoding"));
    }

    void gzipIsDecodedForTheManifestOnly()
    {
        TestServer server;
        TestServer::Reply reply;
        reply.mode = TestServer::Mode::Gzip;
        reply.body = std::string(10000, 'z') + "end";
        server.serve("/g", reply);

        QByteArray body;
        QVERIFY(fetchUrl(server.url("/g"), body));
        QCOMPARE(body, QByteArray::fromStdString(reply.body));
        // The file request offers no encoding, so the server sends the plain bytes.
        QTemporaryDir dir;
        QVERIFY(downloadFile(server.url("/g"), dir.filePath("f")));
        QCOMPARE(readFile(dir.filePath("f")), QByteArray::fromStdString(reply.body));
    }

    void droppedConnectionFails()
    {
        TestServer server;
        TestServer::Reply reply;
        reply.mode = TestServer::Mode::DropAfter;
        reply.body = std::string(100000, 'd');
        reply.dropAfter = 1000;
        server.serve("/drop", reply);

        QByteArray body;
        QVERIFY(!fetchUrl(server.url("/drop"), body));
        QTemporaryDir dir;
        const QString path = dir.filePath("f");
        writeFile(path, "old content that is longer than nothing");
        QVERIFY(!downloadFile(server.url("/drop"), path));
        QCOMPARE(readFile(path), QByteArray(1000, 'd')); // emptied, then what arrived
    }

    void unopenableTargetSendsNoRequest_data()
    {
        QTest::addColumn<QString>("target");
        // clang-format off
        QTest::newRow("under a regular file") << "file/x";
        QTest::newRow("a directory at the target") << "dir";
        QTest::newRow("missing directory") << "nowhere/x";
        // clang-format on
    }

    void unopenableTargetSendsNoRequest()
    {
        QFETCH(QString, target);
        QTemporaryDir dir;
        writeFile(dir.filePath("file"), "keep");
        QDir(dir.path()).mkdir("dir");
        TestServer server;
        server.serve("/f", std::string("x"));
        QVERIFY(!downloadFile(server.url("/f"), dir.filePath(target)));
        QCOMPARE(server.requestCount(), size_t(0));
        QCOMPARE(readFile(dir.filePath("file")), QByteArray("keep"));
    }

    void fullDiskFailsTheDownload()
    {
        TestServer server;
        server.serve("/big", std::string(200000, 'b'));
        QVERIFY(!downloadFile(server.url("/big"), QStringLiteral("/dev/full")));
    }

    // A file-size limit in a child: writes past 4 KiB fail with EFBIG (SIGXFSZ ignored), so the
    // download must fail rather than keep a truncated file as complete.
    void fileSizeLimitFailsTheDownload()
    {
        TestServer server;
        server.serve("/big", std::string(100000, 'b'));
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath("f"));
        const QString url = server.url("/big");

        const pid_t child = fork();
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(downloadFile(url, QFile::decodeName(path)) ? 0 : 7);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 7);
    }

    void unreachableServer()
    {
        QByteArray body;
        QVERIFY(!fetchUrl(QStringLiteral("http://127.0.0.1:1/x"), body));
        QVERIFY(!fetchUrl(QStringLiteral("not a url"), body));
        QTemporaryDir dir;
        QVERIFY(!downloadFile(QStringLiteral("http://127.0.0.1:1/x"), dir.filePath("f")));
    }

    void rawUtf8UrlIsSentUnescaped()
    {
        // fetchUrl hands the URL over as it is. libcurl then escapes the raw UTF-8 bytes itself, in
        // lower-case hex (an escape of ours would be upper case), and refuses a space.
        TestServer server;
        server.serve("/数据.xml", std::string("ok"));
        QByteArray body;
        QVERIFY(fetchUrl(server.url("/数据.xml"), body));
        QCOMPARE(server.requests().at(0).target, std::string("/%e6%95%b0%e6%8d%ae.xml"));
        QVERIFY(!fetchUrl(server.url("/a b.xml"), body));
    }

    // Slow: the whole 10 s limit of the manifest request runs out.
    void stalledServerTimesOut()
    {
        TestServer server;
        TestServer::Reply reply;
        reply.mode = TestServer::Mode::Stall;
        server.serve("/stall", reply);
        QElapsedTimer timer;
        timer.start();
        QByteArray body;
        QVERIFY(!fetchUrl(server.url("/stall"), body));
        QVERIFY2(timer.elapsed() >= 9000, qPrintable(QString::number(timer.elapsed())));
    }

private:
    CurlGlobal m_curl;
};

QTEST_GUILESS_MAIN(HttpTest)
#include "tst_http.moc"
