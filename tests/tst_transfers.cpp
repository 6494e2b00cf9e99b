#include "ListeningSocket.h"
#include "TestFiles.h"
#include "TestServer.h"

#include "platform/files/InstallFolder.h"
#include "platform/qt/Paths.h"
#include "update/base/DigestText.h"
#include "update/net/CurlGlobal.h"
#include "update/net/FileTransfers.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace {

// The updater's patience, shortened: a stall of one second, retries after tens of milliseconds.
TransferLimits quickLimits()
{
    TransferLimits limits;
    limits.connectSeconds = 2;
    limits.stallSeconds = 1;
    limits.stallBytes = 1; // a byte a second is no stall here: the rows drip slowly
    limits.firstRetryMs = 50;
    return limits;
}

// Bytes that no shift of themselves matches, so a splice at a wrong offset cannot pass its digest.
std::string noise(size_t size, quint32 seed)
{
    QRandomGenerator random(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

TestServer::Reply reply(const std::string &body, TestServer::Mode mode = TestServer::Mode::Normal,
                        size_t cut = 0)
{
    TestServer::Reply r;
    r.body = body;
    r.mode = mode;
    r.dropAfter = cut;
    r.stallMs = 3000; // past the one-second stall limit
    return r;
}

TestServer::Reply tagged(TestServer::Reply r, const std::string &etag)
{
    r.etag = etag;
    return r;
}

// What one row serves at /f, and the bytes the file must end up with (empty: the file fails).
using Serve = std::function<std::string(TestServer &)>;

struct Ran {
    bool ok = false;
    QString failure;
    QByteArray bytes;
};

Ran transfer(TestServer &server, const std::string &expected, const std::string &path = "/f",
             const TransferLimits &limits = quickLimits())
{
    QTemporaryDir dir;
    os::OpenFile file;
    if (!os::InstallFolder(qtos::nativePath(dir.path()), {}).createFile("staged", file))
        return {};
    const QByteArray want = QByteArray::fromStdString(expected);
    bool handed = false;
    Ran ran;
    const auto next = [&](FileRequest &request) {
        if (handed)
            return FileTransfers::Offer::NoneLeft;
        handed = true;
        request.label = QStringLiteral("f");
        request.url = server.url(path);
        request.file = &file;
        request.filePath = dir.filePath("staged");
        request.size = want.size();
        request.md5 = digestBytes(md5Of(want));
        request.sha256 = digestBytes(sha256Of(want));
        return FileTransfers::Offer::File;
    };
    const auto done = [&](int, const Result<Arrival> &result) {
        ran.ok = bool(result);
        ran.failure = result.problem();
        return true;
    };
    const std::atomic<bool> stop{false};
    FileTransfers(&stop, limits).run(next, done);
    ran.bytes = readFile(dir.filePath("staged"));
    return ran;
}

// Runs one pass of the files served at /f/0, /f/1, ... with these bodies, each into a file of dir
// named by its number; true when every one was verified. doneOrder gets the files as they end.
bool transferAll(const TestServer &server, const QString &dir,
                 const std::vector<std::string> &bodies, const TransferLimits &limits,
                 QList<int> *doneOrder = nullptr)
{
    const os::InstallFolder folder(qtos::nativePath(dir), {});
    std::vector<std::unique_ptr<os::OpenFile>> files;
    size_t handed = 0;
    const auto next = [&](FileRequest &request) {
        if (handed == bodies.size())
            return FileTransfers::Offer::NoneLeft;
        const size_t i = handed++;
        files.push_back(std::make_unique<os::OpenFile>());
        if (!folder.createFile(std::to_string(i), *files.back()))
            return FileTransfers::Offer::EndPass;
        request.label = QString::number(i);
        request.url = server.url("/f/" + std::to_string(i));
        request.file = files.back().get();
        request.md5 = digestBytes(md5Of(QByteArray::fromStdString(bodies[i])));
        return FileTransfers::Offer::File;
    };
    const auto done = [&](int index, const Result<Arrival> &result) {
        if (doneOrder)
            doneOrder->append(index);
        return bool(result);
    };
    const std::atomic<bool> stop{false};
    return FileTransfers(&stop, limits).run(next, done);
}

} // namespace

Q_DECLARE_METATYPE(Serve)

// Resume and retries against a server that drops, stalls, refuses and changes its mind: each row
// ends with exactly the listed bytes in the file or with a failure, never with anything else.
class TransferTest : public QObject {
    Q_OBJECT

private slots:

    void resumeAndRetry_data()
    {
        QTest::addColumn<Serve>("serve");
        QTest::addColumn<double>("mostSent"); // of the file's size; 0: no bound
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("secondRange"); // the second request's Range header
        using M = TestServer::Mode;
        const size_t size = 1000000;
        const std::string body = noise(size, 1);
        for (const int percent : {10, 50, 99}) {
            QTest::addRow("dropped at %d %%", percent) << Serve([=](TestServer &s) {
                const size_t cut = size * size_t(percent) / 100;
                s.serveInTurn("/f", {tagged(reply(body, M::DropAfter, cut), "\"v1\"")},
                              tagged(reply(body), "\"v1\""));
                return body;
            }) << 1.1 << 2 << QStringLiteral("bytes=%1-").arg(size * size_t(percent) / 100);
        }
        QTest::newRow("dropped twice") << Serve([=](TestServer &s) {
            s.serveInTurn("/f",
                          {tagged(reply(body, M::DropAfter, 300000), "\"v1\""),
                           tagged(reply(body, M::DropAfter, 400000), "\"v1\"")},
                          tagged(reply(body), "\"v1\""));
            return body;
        }) << 1.1 << 3 << "bytes=300000-";
        QTest::newRow("stalled, then resumed") << Serve([=](TestServer &s) {
            s.serveInTurn("/f", {tagged(reply(body, M::StallAfter, 500000), "\"v1\"")},
                          tagged(reply(body), "\"v1\""));
            return body;
        }) << 1.1 << 2 << "bytes=500000-";
        QTest::newRow("settled Last-Modified guards the resume") << Serve([=](TestServer &s) {
            auto first = reply(body, M::DropAfter, 500000), then = reply(body);
            for (auto *r : {&first, &then}) {
                r->headers["Last-Modified"] = "Tue, 15 Dec 2026 10:00:00 GMT";
                r->headers["Date"] = "Tue, 15 Dec 2026 10:01:00 GMT";
            }
            s.serveInTurn("/f", {first}, then);
            return body;
        }) << 1.1 << 2 << "bytes=500000-";
        QTest::newRow("recent Last-Modified: from byte 0") << Serve([=](TestServer &s) {
            auto first = reply(body, M::DropAfter, 500000), then = reply(body);
            for (auto *r : {&first, &then}) {
                r->headers["Last-Modified"] = "Tue, 15 Dec 2026 10:00:30 GMT";
                r->headers["Date"] = "Tue, 15 Dec 2026 10:01:00 GMT";
            }
            s.serveInTurn("/f", {first}, then);
            return body;
        }) << 1.6 << 2 << "";
        QTest::newRow("weak ETag: from byte 0") << Serve([=](TestServer &s) {
            s.serveInTurn("/f", {tagged(reply(body, M::DropAfter, 500000), "W/\"v1\"")},
                          tagged(reply(body), "W/\"v1\""));
            return body;
        }) << 1.6 << 2 << "";
        QTest::newRow("range ignored: the whole file again") << Serve([=](TestServer &s) {
            auto then = tagged(reply(body), "\"v1\"");
            then.ignoreRanges = true;
            s.serveInTurn("/f", {tagged(reply(body, M::DropAfter, 500000), "\"v1\"")}, then);
            return body;
        }) << 1.6 << 2 << "bytes=500000-";
        QTest::newRow("changed between the drop and the resume") << Serve([=](TestServer &s) {
            const std::string newer = noise(size, 2);
            s.serveInTurn("/f", {tagged(reply(body, M::DropAfter, 500000), "\"v1\"")},
                          tagged(reply(newer), "\"v2\""));
            return newer;
        }) << 1.6 << 2 << "bytes=500000-";
        QTest::newRow("a bad copy once: fetched again from 0") << Serve([=](TestServer &s) {
            s.serveInTurn("/f", {tagged(reply(noise(size, 3)), "\"v1\"")},
                          tagged(reply(body), "\"v1\""));
            return body;
        }) << 2.1 << 2 << "";
        QTest::newRow("a bad copy every time") << Serve([=](TestServer &s) {
            s.serve("/f", reply(noise(size, 3)));
            return std::string();
        }) << 2.1 << 2 << "";
        QTest::newRow("404: no retry")
            << Serve([](TestServer &) { return std::string(); }) << 0.0 << 1 << "";
        QTest::newRow("403: no retry") << Serve([=](TestServer &s) {
            auto r = reply("forbidden");
            r.status = 403;
            s.serve("/f", r);
            return std::string();
        }) << 0.0 << 1 << "";
        QTest::newRow("nothing after the headers, every time") << Serve([=](TestServer &s) {
            s.serve("/f", reply(body, M::StallAfter, 0));
            return std::string();
        }) << 0.0 << 4 << "";
        QTest::newRow("dropped every time without progress") << Serve([=](TestServer &s) {
            s.serve("/f", tagged(reply(body, M::DropAfter, 1000), "\"v1\""));
            return std::string();
        }) << 0.0 << 4 << "bytes=1000-";
    }

    void resumeAndRetry()
    {
        QFETCH(Serve, serve);
        QFETCH(double, mostSent);
        QFETCH(int, requests);
        QFETCH(QString, secondRange);
        TestServer server;
        const std::string expected = serve(server);
        // A failing row still needs the listed digests of some file: those of a body never served.
        const std::string listed = expected.empty() ? noise(1000000, 1) : expected;

        const Ran ran = transfer(server, listed);
        QCOMPARE(ran.ok, !expected.empty());
        if (ran.ok)
            QVERIFY(ran.bytes == QByteArray::fromStdString(expected));
        else
            QVERIFY2(ran.failure.contains(QStringLiteral("(attempt %1)").arg(requests)),
                     qPrintable(ran.failure));
        if (mostSent > 0)
            QVERIFY2(double(server.bodyBytesSent()) <= mostSent * double(listed.size()),
                     qPrintable(QString::number(server.bodyBytesSent())));
        const auto seen = server.requests();
        QCOMPARE(int(seen.size()), requests);
        if (seen.size() > 1) {
            QCOMPARE(QString::fromStdString(seen[1].header("Range")), secondRange);
            QCOMPARE(seen[1].hasHeader("If-Range"), !secondRange.isEmpty());
        }
    }

    // A server that trickles cannot hold a pass for days: below the stall rate an attempt stalls;
    // above it but slow on average it is abandoned all the same, as no progress, whatever it
    // brought. Either way the file fails after the attempts without progress, each resumed.
    void aTrickleIsAbandoned_data()
    {
        QTest::addColumn<int>("dripBytes");  // every 100 ms
        QTest::addColumn<int>("stallBytes"); // in the second of the stall limit
        QTest::addColumn<int>("slowAfter");  // seconds
        QTest::addColumn<QString>("said");
        QTest::newRow("below the stall rate") << 10 << 1024 << 60 << "Operation too slow";
        QTest::newRow("slow on average")
            << 20000 << 1 << 1 << "slower than 1000000 bytes a second on average after 1 s";
    }

    void aTrickleIsAbandoned()
    {
        QFETCH(int, dripBytes);
        QFETCH(int, stallBytes);
        QFETCH(int, slowAfter);
        QFETCH(QString, said);
        TransferLimits limits = quickLimits();
        limits.stallBytes = stallBytes;
        limits.slowAfterSeconds = slowAfter;
        limits.slowBytesPerSecond = 1000000;
        const std::string body = noise(4000000, 4);
        TestServer server;
        TestServer::Reply trickle = tagged(TestServer::dripping(body, 100), "\"v1\"");
        trickle.dripBytes = size_t(dripBytes);
        server.serve("/f", trickle);
        const Ran ran = transfer(server, body, "/f", limits);
        QVERIFY(!ran.ok);
        QVERIFY2(ran.failure.contains(said) && ran.failure.contains("(attempt 4)"),
                 qPrintable(ran.failure));
        const auto seen = server.requests();
        QCOMPARE(int(seen.size()), 4);
        QVERIFY(QString::fromStdString(seen[3].header("Range")).startsWith("bytes="));
    }

    // A resume the server answers wrongly (a range that starts elsewhere or lies about the total,
    // or a 416) is not spliced in: the next attempt starts again from byte 0, without a range.
    void aRefusedRangeStartsAgainFromZero_data()
    {
        QTest::addColumn<Serve>("serve");
        const size_t size = 1000000, cut = 500000;
        const std::string body = noise(size, 6);
        const auto answered = [=](int status, const std::string &range, const std::string &part) {
            return Serve([=](TestServer &s) {
                TestServer::Reply wrong = reply(part);
                wrong.status = status;
                if (!range.empty())
                    wrong.headers["Content-Range"] = range;
                s.serveInTurn(
                    "/f", {tagged(reply(body, TestServer::Mode::DropAfter, cut), "\"v1\""), wrong},
                    tagged(reply(body), "\"v1\""));
                return body;
            });
        };
        QTest::newRow("a 206 from another offset") << answered(206, "bytes 0-999999/1000000", body);
        QTest::newRow("a 206 whose total is not the file's")
            << answered(206, "bytes 500000-999999/2000000", body.substr(cut));
        QTest::newRow("a 416") << answered(416, "bytes */1000000", "");
    }

    void aRefusedRangeStartsAgainFromZero()
    {
        QFETCH(Serve, serve);
        TestServer server;
        const std::string expected = serve(server);
        const Ran ran = transfer(server, expected);
        QVERIFY2(ran.ok, qPrintable(ran.failure));
        QVERIFY(ran.bytes == QByteArray::fromStdString(expected));
        const auto seen = server.requests();
        QCOMPARE(int(seen.size()), 3);
        QCOMPARE(seen[1].header("Range"), std::string("bytes=500000-"));
        QVERIFY(!seen[2].hasHeader("Range") && !seen[2].hasHeader("If-Range"));
    }

    // Only a 200's or a matching 206's body reaches the file; a redirect's final body is what
    // arrives. The file request names the updater and offers no content encoding, so a file
    // arrives exactly as stored.
    void repliesTheFileTakes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("taken");
        // clang-format off
        QTest::newRow("200") << 200 << true;
        QTest::newRow("404 page") << 404 << false;
        QTest::newRow("204") << 204 << false;
        QTest::newRow("203 with a body") << 203 << false;
        QTest::newRow("302 to the file") << 302 << true;
        // clang-format on
    }

    void repliesTheFileTakes()
    {
        QFETCH(int, status);
        QFETCH(bool, taken);
        TestServer server;
        const std::string body = noise(20000, 7);
        TestServer::Reply r = reply(body);
        r.mode = TestServer::Mode::Gzip; // compressed only for a request that asks for it
        if (status == 302) {
            server.redirect("/f", "/final");
            server.serve("/final", r);
        } else {
            r.status = status;
            server.serve("/f", r);
        }
        const Ran ran = transfer(server, body);
        QCOMPARE(ran.ok, taken);
        QVERIFY(ran.bytes == (taken ? QByteArray::fromStdString(body) : QByteArray()));
        for (const TestServer::Request &request : server.requests()) {
            QCOMPARE(request.header("User-Agent"), std::string("Qt-Updater/1.0 (libcurl)"));
            QVERIFY(!request.hasHeader("Accept-Encoding"));
        }
    }

    // A redirect is followed to http and https only: one to ftp:// is refused by libcurl itself,
    // with no connection made, though a listener waits there.
    void aRedirectToAnotherProtocolIsRefused()
    {
        const ListeningSocket ftp;
        TestServer server;
        server.redirect("/f", "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/f");
        const Ran ran = transfer(server, "x");
        QVERIFY(!ran.ok);
        QVERIFY2(ran.failure.contains("Protocol \"ftp\""), qPrintable(ran.failure));
        QCOMPARE(ftp.connections(), 0);
    }

    // The server's Retry-After is waited for instead of the growing pause.
    void retryAfterIsHonoured()
    {
        TestServer server;
        const std::string body = noise(10000, 4);
        auto busy = reply("busy");
        busy.status = 503;
        busy.headers["Retry-After"] = "2";
        server.serveInTurn("/f", {busy, busy}, reply(body));
        const Ran ran = transfer(server, body);
        QVERIFY2(ran.ok, qPrintable(ran.failure));
        const auto seen = server.requests();
        QCOMPARE(int(seen.size()), 3);
        for (int i = 1; i < 3; ++i)
            QVERIFY(seen[i].at - seen[i - 1].at >= std::chrono::seconds(2));
    }

    // A connection that closes after the listed length but short of the announced one: the
    // file holds every byte it needs and is verified without another request.
    void whenEveryByteIsHereNoRequestIsNeeded()
    {
        TestServer server;
        const std::string body = noise(200000, 5);
        server.serve("/f", tagged(reply(body + "extra", TestServer::Mode::DropAfter, body.size()),
                                  "\"v1\""));
        const Ran ran = transfer(server, body);
        QVERIFY2(ran.ok, qPrintable(ran.failure));
        QCOMPARE(server.requestCount(), size_t(1));
    }

    // Many files at once, each into its own file, each verified; the list's order is the order in
    // which they are handed out.
    void manyFilesInParallel()
    {
        TestServer server;
        QTemporaryDir dir;
        const int count = 150;
        std::vector<std::string> bodies;
        for (int i = 0; i < count; ++i) {
            bodies.push_back(noise(size_t(1000 + 997 * i), quint32(100 + i)));
            server.serve("/f/" + std::to_string(i), bodies.back());
        }
        QList<int> doneOrder;
        QVERIFY(transferAll(server, dir.path(), bodies, quickLimits(), &doneOrder));
        QCOMPARE(doneOrder.size(), count);
        for (int i = 0; i < count; ++i)
            QVERIFY(readFile(dir.filePath(QString::number(i))) ==
                    QByteArray::fromStdString(bodies[size_t(i)]));
    }

    // A plain http server answers one file a connection: the files after the first are asked
    // for while the first is still being answered, not once its connection has said how it talks.
    void plainHttpFilesDoNotWaitForTheFirstConnection()
    {
        TestServer server;
        QTemporaryDir dir;
        const int count = 4;
        std::vector<std::string> bodies;
        for (int i = 0; i < count; ++i) {
            bodies.push_back("file " + std::to_string(i));
            TestServer::Reply r = reply(bodies.back());
            if (i == 0)
                r.holdUntilRequests = count;
            server.serve("/f/" + std::to_string(i), r);
        }
        QVERIFY(transferAll(server, dir.path(), bodies, TransferLimits()));
        QCOMPARE(server.requestCount(), size_t(count));
        QCOMPARE(server.holdsTimedOut(), size_t(0));
    }

private:
    CurlGlobal m_curl;
};

QTEST_GUILESS_MAIN(TransferTest)
#include "tst_transfers.moc"
