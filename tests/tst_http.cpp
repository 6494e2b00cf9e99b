/*
 * Runs the download functions against a local HTTP server and checks which replies count as
 * success and which bytes come back. Each test registers replies by path on its own TestServer,
 * fetches from the URL that server gives, and then inspects the Result or the requests the server
 * recorded. Replies must be registered before the fetch. The Result converts to bool for success,
 * and its value is read only after that check.
 */
#include "ListeningSocket.h"
#include "TestFiles.h"
#include "TestServer.h"

#include "update/net/CurlGlobal.h"
#include "update/net/Http.h"

#include <QElapsedTimer>
#include <QTest>

class HttpTest : public QObject {
    Q_OBJECT

private slots:

    // The manifest's fetch wants exactly 200; every other reply is refused, its body unused.
    void replies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("fetched");

        // clang-format off
        QTest::newRow("200") << 200 << QByteArray("payload") << true;
        // An empty body with status 200 is a success, so emptiness alone must not be taken for
        // failure.
        QTest::newRow("200 empty") << 200 << QByteArray() << true;
        QTest::newRow("404 page") << 404 << QByteArray("<h1>Not Found</h1>") << false;
        QTest::newRow("500 page") << 500 << QByteArray("oops") << false;
        QTest::newRow("204") << 204 << QByteArray() << false;
        QTest::newRow("203 with body") << 203 << QByteArray("x") << false;
        // Only a conditional request may be answered "not modified".
        QTest::newRow("304 to an unconditional request") << 304 << QByteArray() << false;
        // clang-format on
    }

    void replies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, fetched);

        TestServer server;
        TestServer::Reply reply;
        reply.status = status;
        reply.body = body.toStdString();
        server.serve("/r", reply);

        const Result<QByteArray> got = fetchUrl(server.url("/r"));
        QCOMPARE(bool(got), fetched);
        // A refused reply has no value to compare, so the body is checked only on success.
        if (fetched)
            QCOMPARE(got.value(), body);
        // With no validators the request is unconditional, so old content in kept must not turn
        // the 304 row into a success: the verdict has to match fetchUrl's in each row.
        QByteArray kept = "stale";
        QCOMPARE(bool(fetchRevalidated(server.url("/r"), kept, -1, Validators())), fetched);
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

        const Result<QByteArray> body = fetchUrl(server.url("/first"));
        QVERIFY(body);
        QCOMPARE(body.value(), QByteArray("final body"));
        // One request each for /first, /second and /final; the 302's own body "moved" must not be
        // prepended to the result.
        QCOMPARE(server.requestCount(), size_t(3));
    }

    void redirectToAnErrorPage()
    {
        TestServer server;
        server.redirect("/old", "/gone");
        QVERIFY(!fetchUrl(server.url("/old")));
    }

    void headersOfTheManifestRequest()
    {
        TestServer server;
        server.serve("/m", std::string("m"));
        QVERIFY(fetchUrl(server.url("/m")));
        const auto requests = server.requests();
        // QCOMPARE leaves the test on a mismatch, so requests[0] below is read only when an
        // element exists.
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(requests[0].header("User-Agent"), std::string("Qt-Updater/1.0 (libcurl)"));
        QVERIFY(requests[0].header("Accept-Encoding").find("gzip") != std::string::npos);
    }

    void gzipIsDecoded()
    {
        TestServer server;
        TestServer::Reply reply;
        reply.mode = TestServer::Mode::Gzip;
        // The marker after the long run of 'z' shows that decoding reaches the end: all 10003
        // bytes must come back.
        reply.body = std::string(10000, 'z') + "end";
        server.serve("/g", reply);
        const Result<QByteArray> body = fetchUrl(server.url("/g"));
        QVERIFY(body);
        QCOMPARE(body.value(), QByteArray::fromStdString(reply.body));
    }

    // A redirect is followed to http and https only: one to ftp:// is refused by libcurl itself,
    // with no connection made, though a listener waits there.
    void aRedirectToAnotherProtocolIsRefused()
    {
        const ListeningSocket ftp;
        TestServer server;
        server.redirect("/m", "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/m");
        const Result<QByteArray> body = fetchUrl(server.url("/m"), -1);
        QVERIFY(!body);
        // The message tells a refused protocol from other failures, such as a failed connection,
        // which would also leave the result false.
        QVERIFY2(body.problem().contains("Protocol \"ftp\""), qPrintable(body.problem()));
        QCOMPARE(ftp.connections(), 0);
    }

    void droppedConnectionFails()
    {
        TestServer server;
        TestServer::Reply reply;
        reply.mode = TestServer::Mode::DropAfter;
        reply.body = std::string(100000, 'd');
        // Only 1000 of the 100000 bytes are due before the drop; a partial body must be reported
        // as failure, not returned.
        reply.dropAfter = 1000;
        server.serve("/drop", reply);
        QVERIFY(!fetchUrl(server.url("/drop")));
    }

    void unreachableServer()
    {
        QVERIFY(!fetchUrl(QStringLiteral("http://127.0.0.1:1/x")));
        QVERIFY(!fetchUrl(QStringLiteral("not a url")));
    }

    void rawUtf8UrlIsSentUnescaped()
    {
        // fetchUrl hands the URL over as it is. libcurl then escapes the raw UTF-8 bytes itself, in
        // lower-case hex (an escape of ours would be upper case), and refuses a space.
        TestServer server;
        server.serve("/数据.xml", std::string("ok"));
        QVERIFY(fetchUrl(server.url("/数据.xml")));
        // Each of the two characters is three bytes in UTF-8: e6 95 b0, then e6 8d ae.
        QCOMPARE(server.requests().at(0).target, std::string("/%e6%95%b0%e6%8d%ae.xml"));
        QVERIFY(!fetchUrl(server.url("/a b.xml")));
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
        QVERIFY(!fetchUrl(server.url("/stall")));
        // The lower bound proves that the fetch waited instead of failing early; one second of
        // slack absorbs timer differences.
        QVERIFY2(timer.elapsed() >= 9000, qPrintable(QString::number(timer.elapsed())));
    }

private:
    // As a member it lives as long as the test object, so it is constructed before the first test
    // and outlasts every fetch.
    CurlGlobal m_curl;
};

QTEST_GUILESS_MAIN(HttpTest)
#include "tst_http.moc"
