#include "Nginx.h"
#include "PassRunner.h"
#include "Programs.h"
#include "TestFiles.h"

#include <QDir>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace {

// File names that a URL must carry escaped, and that nginx must map back to the file.
const QStringList releaseFiles{QStringLiteral("app"),
                               QStringLiteral("lib/a#b.so"),
                               QStringLiteral("lib/why?.txt"),
                               QStringLiteral("docs/100% sure+more.txt"),
                               QStringLiteral("docs/read me.txt"),
                               QString::fromUtf8("数据/版本 2.txt")};

QByteArray contentOf(const QString &path)
{
    return "release bytes of " + path.toUtf8() + '\n';
}

} // namespace

// The updater against a real web server, as publishers deploy it.
class NginxTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!m_nginx.start())
            QSKIP(qPrintable("nginx cannot be used here: " + m_nginx.why()));
        UpdateList files;
        for (const QString &path : releaseFiles) {
            writeFile(m_nginx.www() + "/files/" + path, contentOf(path));
            files.append(UpdateEntry(path, md5Of(contentOf(path)), sha256Of(contentOf(path))));
        }
        // Long enough that gzip pays, as a real manifest of many files does.
        QByteArray padding;
        for (int i = 0; i < 200; ++i)
            padding += "  <!-- padding that compresses well -->\n";
        const QByteArray manifest = manifestXml(files).replace("</files>", padding + "</files>");
        writeFile(m_nginx.www() + "/update.xml", manifest);
    }

    // The up-to-date check over each way of serving: exit 0 without a window.
    void checkOverEachTransport_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("plain HTTP, gzip") << "http";
        QTest::newRow("HTTPS and HTTP/2 under a local CA") << "https";
        QTest::newRow("HTTP redirected to HTTPS") << "redirect";
    }

    void checkOverEachTransport()
    {
        QFETCH(QString, how);
        QTemporaryDir install;
        for (const QString &path : releaseFiles)
            writeFile(install.filePath(path), contentOf(path));
        const QString url = how == "http"    ? m_nginx.httpUrl("/update.xml")
                            : how == "https" ? m_nginx.httpsUrl("/update.xml")
                                             : m_nginx.httpUrl("/to-https/update.xml");
        const ProgramRun run = runUpdater(url, install.path());
        QCOMPARE(run.exitCode, 0);
        const QByteArray log = m_nginx.accessLog();
        if (how == "http")
            QVERIFY2(lastLine(log).startsWith("/update.xml 200 HTTP/1.1 ") &&
                         !lastLine(log).contains(" - "),
                     lastLine(log).constData()); // a gzip ratio was logged
        if (how == "https")
            QVERIFY2(lastLine(log).startsWith("/update.xml 200 HTTP/2.0"),
                     lastLine(log).constData());
        if (how == "redirect")
            QVERIFY(log.contains("/to-https/update.xml 301 "));
    }

    // nginx's validators: an unchanged manifest is answered with a 304 and no body; a rewritten
    // one (a new modification time) with a 200.
    void conditionalRequests()
    {
        QTemporaryDir install, cache;
        for (const QString &path : releaseFiles)
            writeFile(install.filePath(path), contentOf(path));
        const QString url = m_nginx.httpsUrl("/update.xml");
        QCOMPARE(runUpdater(url, install.path(), cache.path()).exitCode, 0);
        QVERIFY(lastLine(m_nginx.accessLog()).startsWith("/update.xml 200 "));
        QCOMPARE(runUpdater(url, install.path(), cache.path()).exitCode, 0);
        QVERIFY2(lastLine(m_nginx.accessLog()).startsWith("/update.xml 304 "),
                 lastLine(m_nginx.accessLog()).constData());

        const QString manifest = m_nginx.www() + "/update.xml";
        writeFile(manifest, readFile(manifest).replace("</files>", "<info MSG=\"new\"/></files>"));
        QCOMPARE(runUpdater(url, install.path(), cache.path()).exitCode, 0);
        QVERIFY(lastLine(m_nginx.accessLog()).startsWith("/update.xml 200 "));
    }

    // Certificates that must not be trusted, whatever the CA bundle.
    void untrustedCertificatesAreRefused_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("self-signed") << "self";
        QTest::newRow("issued for another host name") << "wrong";
    }

    void untrustedCertificatesAreRefused()
    {
        QFETCH(QString, how);
        QTemporaryDir install;
        const QString url = how == "self" ? m_nginx.selfSignedUrl("/update.xml")
                                          : m_nginx.wrongHostUrl("/update.xml");
        const ProgramRun run = runUpdater(url, install.path());
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("updater: cannot fetch the manifest: " + url.toUtf8()) &&
                     (run.err.contains("certificate") || run.err.contains("SSL")),
                 run.err.constData());
    }

    // Every awkward name arrives through the real worker over HTTPS, escaped as nginx expects.
    void filesWithAwkwardNamesArrive()
    {
        QTemporaryDir install, work;
        UpdateList list;
        for (const QString &path : releaseFiles)
            list.append(UpdateEntry(path, md5Of(contentOf(path))));
        const ProgramRun run = passTrustingCa(m_nginx.httpsUrl("/files"), install.path(),
                                              writePassList(work.path(), list), 60000);
        QCOMPARE(run.exitCode, 0);
        for (const QString &path : releaseFiles)
            QCOMPARE(readFile(install.filePath(path)), contentOf(path));
    }

    // One pass of many files shares connections: over HTTPS one HTTP/2 connection carries them
    // all, over HTTP/1.1 a few kept-alive connections at once do (one may be closed and another
    // opened on the way: the limit is on those open together).
    void manyFilesShareConnections_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<int>("mostConnections");
        QTest::newRow("HTTPS with HTTP/2") << true << 1;
        QTest::newRow("plain HTTP/1.1") << false << 16;
    }

    void manyFilesShareConnections()
    {
        QFETCH(bool, https);
        QFETCH(int, mostConnections);
        const QString folder = https ? "many-h2" : "many-h1";
        QTemporaryDir install, work;
        UpdateList list;
        for (int i = 0; i < 200; ++i) {
            const QString path = QStringLiteral("%1/f%2").arg(folder).arg(i);
            const QByteArray bytes = QByteArray(8192, char('a' + i % 26)) + path.toUtf8();
            writeFile(m_nginx.www() + "/" + path, bytes);
            list.append(UpdateEntry(path, md5Of(bytes)));
        }
        const QString base = https ? m_nginx.httpsUrl("") : m_nginx.httpUrl("");
        const ProgramRun run =
            passTrustingCa(base, install.path(), writePassList(work.path(), list), 30000);
        QCOMPARE(run.exitCode, 0);
        // Each connection's time open, from its first request's start to its last one's end.
        QMap<QByteArray, QPair<double, double>> connections;
        int requests = 0;
        for (const QByteArray &line : m_nginx.accessLog().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 9 || !fields[0].startsWith("/" + folder.toUtf8() + "/"))
                continue;
            ++requests;
            QCOMPARE(fields[2], https ? QByteArray("HTTP/2.0") : QByteArray("HTTP/1.1"));
            const double end = fields[7].toDouble(), start = end - fields[8].toDouble();
            auto known = connections.find(fields[5]);
            if (known == connections.end())
                connections.insert(fields[5], {start, end});
            else
                *known = {std::min(known->first, start), std::max(known->second, end)};
        }
        QCOMPARE(requests, 200);
        QVERIFY2(connections.size() <= 20, qPrintable(QString::number(connections.size())));
        QList<QPair<double, int>> changes; // +1 as a connection is first used, -1 after its last
        for (const auto &open : connections) {
            changes.append({open.first, 1});
            changes.append({open.second, -1});
        }
        std::sort(changes.begin(), changes.end()); // at one instant the ends come first
        int open = 0, mostOpen = 0;
        for (const auto &change : changes)
            mostOpen = std::max(mostOpen, open += change.second);
        QVERIFY2(mostOpen <= mostConnections, qPrintable(QString::number(mostOpen)));
    }

    // A file that takes longer than 30 s to arrive still arrives: only a stall is limited.
    void aSlowLargeFileArrives()
    {
        if (qEnvironmentVariableIsSet("SKIP_SLOW"))
            QSKIP("slow");
        QTemporaryDir install, work;
        QByteArray bytes(40 * 1000 * 1000, '\0');
        for (int i = 0; i < bytes.size(); i += 4096)
            bytes[i] = char(i / 4096);
        writeFile(m_nginx.www() + "/slow/big.bin", bytes);
        const ProgramRun run = passTrustingCa(
            m_nginx.httpUrl("/slow"), install.path(),
            writePassList(work.path(), {UpdateEntry("big.bin", md5Of(bytes))}), 120000);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(readFile(install.filePath("big.bin")) == bytes);
        QVERIFY2(run.out.trimmed().toLongLong() > 30000, run.out.constData());
    }

private:
    // One pass of the real worker (the pass runner) with the test CA trusted, killed after
    // timeoutMs.
    ProgramRun passTrustingCa(const QString &webPath, const QString &installDir,
                              const QString &list, int timeoutMs)
    {
        ProgramOptions options;
        options.timeoutMs = timeoutMs;
        return runProgram("unshare",
                          trustingCa(m_nginx.caBundle(), TEST_HELPER_DIR "/pass_runner",
                                     {webPath, installDir, list}),
                          options);
    }

    ProgramRun runUpdater(const QString &manifestUrl, const QString &installDir,
                          const QString &cacheDir = QString())
    {
        const QStringList arguments{"WebXmlPath:" + manifestUrl,
                                    "WebPath:" + m_nginx.httpsUrl("/files"),
                                    "OutPath:" + installDir, "ReStart:app"};
        ProgramOptions options;
        if (!cacheDir.isEmpty())
            options.environment.insert("XDG_CACHE_HOME", cacheDir);
        return runProgram("unshare", trustingCa(m_nginx.caBundle(), updaterBinary(), arguments),
                          options);
    }

    static QByteArray lastLine(const QByteArray &log) { return log.trimmed().split('\n').last(); }

    Nginx m_nginx;
};

QTEST_GUILESS_MAIN(NginxTest)
#include "tst_nginx.moc"
