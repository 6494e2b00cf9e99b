#include "PassRunner.h"
#include "Programs.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "Wait.h"

#include "update/check/UpdateChecker.h"
#include "update/install/FileUpdater.h"
#include "update/net/CurlGlobal.h"

#include "platform/files/MappedOutput.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

QByteArray text(int lines, const QByteArray &word)
{
    QByteArray bytes;
    for (int i = 0; i < lines; ++i)
        bytes += word + ' ' + QByteArray::number(i % 97) + '\n';
    return bytes;
}

// An older release, installed, and the newer one published by the real tool with --compress and
// --delta-from, served as a web server serves the tree; then the real check and worker in between.
struct Release {
    QTemporaryDir old, fresh, install, cache;
    TestServer server;
    QString manifestPath;

    void write(const QString &path, const QByteArray &oldBytes, const QByteArray &newBytes)
    {
        if (!oldBytes.isNull()) {
            writeFile(old.filePath(path), oldBytes);
            writeFile(install.filePath(path), oldBytes);
        }
        if (!newBytes.isNull())
            writeFile(fresh.filePath(path), newBytes);
    }

    // Text that compresses, changed in a few places: both a patch and a copy are worth keeping.
    // Returns the old bytes.
    QByteArray writeChangedText(const QString &path, const QByteArray &appended = QByteArray())
    {
        const QByteArray old = text(40000, "line of the program");
        QByteArray changed = old;
        changed.replace(5000, 20, "a change in release 2");
        write(path, old, changed + appended);
        return old;
    }

    bool publish(const QStringList &extra = {"--compress"})
    {
        manifestPath = cache.filePath("update.xml");
        const ProgramRun run = runProgram(QStringLiteral(TOOL_BINARY),
                                          QStringList{fresh.path(), "--output", manifestPath} +
                                              extra + QStringList{"--delta-from", old.path()});
        if (run.exitCode != 0)
            return false;
        serveTree();
        return true;
    }

    // The tree as the publisher uploads it: the release's files, and the encodings the tool
    // wrote beside the manifest below updater-encodings/.
    void serveTree()
    {
        server.serve("/update.xml", readFile(manifestPath));
        for (const QString &root : {fresh.path(), cache.path()}) {
            QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                const QString relative = QDir(root).relativeFilePath(path);
                if (root == fresh.path() || relative.startsWith("updater-encodings/"))
                    server.serve("/r/" + relative.toStdString(), readFile(path));
            }
        }
    }

    // Where the tool wrote the encoding at href.
    QString encodingFile(const QString &href) const { return cache.filePath(href); }

    // The check and one pass, as the window runs them; true when the pass succeeded.
    bool update()
    {
        UpdateChecker checker(server.url("/update.xml"), install.path(), {}, QString(),
                              cache.filePath("state"));
        if (!checker.check())
            return false;
        return updateWith(checker.plan());
    }

    bool updateWith(UpdatePlan plan)
    {
        plan.webPath = server.url("/r");
        FileUpdater updater(plan, nullptr);
        QSignalSpy finished(&updater, &FileUpdater::finished);
        updater.start();
        return finished.wait(60000) && finished.at(0).at(0).toBool();
    }

    // The installation holds the new release exactly (the tool's own folder aside).
    bool installedIsNew() const
    {
        auto expected = treeSnapshot(fresh.path());
        for (auto it = expected.begin(); it != expected.end();) {
            it = it.key().startsWith("updater-encodings") ? expected.erase(it) : std::next(it);
        }
        return treeSnapshot(install.path()) == expected;
    }

    QStringList requested() const
    {
        QStringList paths;
        for (const auto &request : server.requests()) {
            if (request.path != "/update.xml")
                paths.append(QString::fromStdString(request.path));
        }
        return paths;
    }

    QString encodingOf(const QString &path, const char *element) const
    {
        const QByteArray manifest = readFile(manifestPath);
        const int file = manifest.indexOf("path=\"" + path.toUtf8() + "\"");
        const int end = manifest.indexOf("</file>", file);
        const int at = manifest.indexOf(QByteArray("<") + element + " href=\"", file);
        if (file < 0 || at < 0 || at > end)
            return QString();
        const int start = manifest.indexOf('"', at) + 1;
        return QString::fromUtf8(manifest.mid(start, manifest.indexOf('"', start) - start));
    }
};

using Break = std::function<void(Release &)>;

} // namespace

Q_DECLARE_METATYPE(Break)

// Smaller forms of the files on the wire: the publisher's tool writes them, the updater takes the
// best one that fits what is installed, and every way one can go wrong falls back to a form that
// installs the right bytes.
class EncodingTest : public QObject {
    Q_OBJECT

private slots:

    // One release with a file of each kind: which form travels, and the bytes that arrive.
    void roundTrip()
    {
        Release r;
        QByteArray program = incompressible(2000000, 1);
        QByteArray changed = program;
        changed.replace(1000, 9, "version 2");
        r.write("bin/app", program, changed);
        r.write("same.txt", text(5000, "same"), text(5000, "same"));
        r.write("new/readme.txt", QByteArray(), text(20000, "fresh"));
        r.write("shrunk.dat", text(3000, "gone"), QByteArray(""));
        // Nothing in common with the old bytes: the patch would be no smaller than the copy.
        r.write("rewritten.txt", incompressible(50000, 2), text(20000, "other"));
        QVERIFY(r.publish());

        QVERIFY(!r.encodingOf("bin/app", "patch").isEmpty());
        QVERIFY(r.encodingOf("bin/app", "zstd").isEmpty()); // noise does not compress
        QVERIFY(r.encodingOf("rewritten.txt", "patch").isEmpty());
        QVERIFY(r.encodingOf("shrunk.dat", "zstd").isEmpty());

        QVERIFY(r.update());
        QVERIFY(r.installedIsNew());
        QStringList requested = r.requested();
        requested.sort();
        QStringList expected{"/r/" + r.encodingOf("bin/app", "patch"),
                             "/r/" + r.encodingOf("new/readme.txt", "zstd"),
                             "/r/" + r.encodingOf("rewritten.txt", "zstd"), "/r/shrunk.dat"};
        expected.sort();
        QCOMPARE(requested, expected);
        // The changed program: a few hundred bytes instead of two megabytes.
        QVERIFY2(r.server.bodyBytesSent() < 200000,
                 qPrintable(QString::number(r.server.bodyBytesSent())));
    }

    // The same trees give the same manifest and encodings, written beside the manifest while the
    // release tree is only read; a release without the options removes the encodings of the one
    // before. Encodings are never written into the tree, asked for or not.
    void publishingIsDeterministicAndTidiesUp()
    {
        Release r;
        r.write("a.txt", text(3000, "a"), text(3000, "b"));
        const auto tree = treeSnapshot(r.fresh.path());
        QVERIFY(r.publish());
        const QByteArray first = readFile(r.manifestPath);
        const auto encodings = treeSnapshot(r.cache.filePath("updater-encodings"));
        QVERIFY(!encodings.isEmpty());
        QVERIFY(r.publish());
        QCOMPARE(readFile(r.manifestPath), first);
        QCOMPARE(treeSnapshot(r.cache.filePath("updater-encodings")), encodings);
        QCOMPARE(treeSnapshot(r.fresh.path()), tree);
        QCOMPARE(
            runProgram(QStringLiteral(TOOL_BINARY), {r.fresh.path(), "--output", r.manifestPath})
                .exitCode,
            0);
        QVERIFY(!QFileInfo::exists(r.cache.filePath("updater-encodings")));
        QVERIFY(!readFile(r.manifestPath).contains("updater-encodings"));

        for (const QStringList &into :
             {QStringList{"--output", r.fresh.filePath("update.xml")},
              QStringList{"--output", r.manifestPath, "--encodings-dir", r.fresh.filePath("e")}}) {
            const ProgramRun refused = runProgram(QStringLiteral(TOOL_BINARY),
                                                  QStringList{r.fresh.path(), "--compress"} + into);
            QCOMPARE(refused.exitCode, 2);
            QVERIFY2(refused.err.contains("would be written into the release tree"),
                     refused.err.constData());
            QCOMPARE(treeSnapshot(r.fresh.path()), tree);
        }
    }

    // A run over the same files finds every encoding an earlier run made (kept per user) and
    // encodes nothing again: the same manifest but for its message, the same encodings. A kept
    // encoding whose bytes changed since is made again, to the same bytes.
    void aRunAgainTakesTheEncodingsItMadeBefore()
    {
        Release r;
        r.writeChangedText("bin/app");
        r.write("docs/a.txt", text(3000, "a"), text(3000, "b"));
        QVERIFY(r.publish({"--compress", "--message", "first"}));
        const QByteArray first = readFile(r.manifestPath);
        const auto encodings = treeSnapshot(r.cache.filePath("updater-encodings"));
        const QString kept = qEnvironmentVariable("XDG_CACHE_HOME") + "/updater-manifest/encodings";
        const auto publishAgain = [&] {
            QDir(r.cache.filePath("updater-encodings")).removeRecursively();
            return runProgram(QStringLiteral(TOOL_BINARY),
                              {r.fresh.path(), "--output", r.manifestPath, "--compress",
                               "--message", "second", "--delta-from", r.old.path()});
        };
        ProgramRun again = publishAgain();
        QCOMPARE(again.exitCode, 0);
        QVERIFY2(again.err.contains("(6 of 6 encodings made by an earlier run)"),
                 again.err.constData());
        QCOMPARE(QString::fromUtf8(readFile(r.manifestPath)).replace("second", "first"),
                 QString::fromUtf8(first));
        QCOMPARE(treeSnapshot(r.cache.filePath("updater-encodings")), encodings);

        const QString patch = r.encodingOf("bin/app", "patch");
        const QString keptPatch = kept + "/" + QFileInfo(patch).fileName();
        QByteArray bytes = readFile(keptPatch);
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
        writeFile(keptPatch, bytes);
        again = publishAgain();
        QCOMPARE(again.exitCode, 0);
        QVERIFY2(again.err.contains("(5 of 6 encodings made by an earlier run)"),
                 again.err.constData());
        QCOMPARE(treeSnapshot(r.cache.filePath("updater-encodings")), encodings);
        QCOMPARE(readFile(keptPatch), readFile(r.encodingFile(patch)));
    }

    // --verify --files checks what clients would fetch: each encoding's bytes and what it decodes
    // to, a patch against the installed file it applies to. Without --files the encodings go
    // unchecked, and the verification says so and fails.
    void verifyChecksTheEncodings()
    {
        Release r;
        r.writeChangedText("bin/app");
        QVERIFY(r.publish());
        const QStringList unchecked{"--verify", r.manifestPath, r.fresh.path()};
        ProgramRun run = runProgram(QStringLiteral(TOOL_BINARY), unchecked);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, QByteArray());
        QVERIFY2(run.err.contains("updater-manifest: the encoded forms of 1 file were not "
                                  "checked: give --files BASE"),
                 run.err.constData());

        const QStringList verify{"--verify",
                                 r.manifestPath,
                                 r.install.path(),
                                 "--files",
                                 r.fresh.path(),
                                 "--encodings-dir",
                                 r.cache.filePath("updater-encodings")};
        run = runProgram(QStringLiteral(TOOL_BINARY), verify);
        QCOMPARE(run.exitCode, 1); // bin/app differs, as it should
        QCOMPARE(run.out, QByteArray("bin/app\n"));
        QVERIFY2(!run.err.contains("updater-manifest:"), run.err.constData());

        const QString patch = r.encodingFile(r.encodingOf("bin/app", "patch"));
        QByteArray bytes = readFile(patch);
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
        writeFile(patch, bytes);
        run = runProgram(QStringLiteral(TOOL_BINARY), verify);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("updater-manifest: bin/app: patch " +
                                  r.encodingOf("bin/app", "patch").toUtf8() + ": sha256"),
                 run.err.constData());
    }

    void fallbacks_data()
    {
        QTest::addColumn<Break>("breakIt");
        QTest::addColumn<QString>("lastForm"); // what finally travels: patch, zstd or whole
        const auto serveBroken = [](Release &r, const char *element, int flip) {
            const QString href = r.encodingOf("bin/app", element);
            QByteArray bytes = readFile(r.encodingFile(href));
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ flip);
            r.server.serve("/r/" + href.toStdString(), bytes);
        };
        QTest::newRow("the patch is missing (404)") << Break([](Release &r) {
            TestServer::Reply missing;
            missing.status = 404;
            r.server.serve("/r/" + r.encodingOf("bin/app", "patch").toStdString(), missing);
        }) << "zstd";
        QTest::newRow("the patch is damaged on the server")
            << Break([=](Release &r) { serveBroken(r, "patch", 0x40); }) << "zstd";
        QTest::newRow("the compressed copy is damaged too") << Break([=](Release &r) {
            serveBroken(r, "patch", 0x40);
            serveBroken(r, "zstd", 0x01);
        }) << "whole";
        QTest::newRow("the manifest lists a wrong sha256 for the patch") << Break([](Release &r) {
            QByteArray manifest = readFile(r.manifestPath);
            const int at = manifest.indexOf("sha256=\"", manifest.indexOf("<patch"));
            manifest[at + 8] = manifest[at + 8] == 'A' ? 'B' : 'A';
            r.server.serve("/update.xml", manifest);
        }) << "zstd";
        // The frame ends before the listed length: each attempt decodes it whole (its view goes
        // at its end) and is short, so the next decodes it again into a new view.
        QTest::newRow("the manifest lists the patch as longer than its frame")
            << Break([](Release &r) {
                   QByteArray manifest = readFile(r.manifestPath);
                   const int size = manifest.indexOf("size=\"", manifest.indexOf("<patch")) + 6;
                   const int end = manifest.indexOf('"', size);
                   const qint64 listed = manifest.mid(size, end - size).toLongLong();
                   manifest.replace(size, end - size, QByteArray::number(listed + 1000));
                   r.server.serve("/update.xml", manifest);
               })
            << "zstd";
        QTest::newRow("a window larger than the decoder keeps") << Break([](Release &r) {
            // Made from standard input, so the frame does not know its length and asks for the
            // whole 256 MiB window.
            QProcess zstd;
            zstd.start("zstd", {"-q", "-c", "--long=28", "-19"});
            QVERIFY(zstd.waitForStarted());
            zstd.write(readFile(r.fresh.filePath("bin/app")));
            zstd.closeWriteChannel();
            QVERIFY(zstd.waitForFinished());
            const QByteArray big = zstd.readAllStandardOutput();
            const QString href = r.encodingOf("bin/app", "zstd");
            r.server.serve("/r/" + href.toStdString(), big);
            QByteArray manifest = readFile(r.manifestPath);
            const int at = manifest.indexOf("<zstd");
            const int size = manifest.indexOf("size=\"", at) + 6;
            manifest.replace(size, manifest.indexOf('"', size) - size,
                             QByteArray::number(big.size()));
            const int sha = manifest.indexOf("sha256=\"", at) + 8;
            manifest.replace(sha, 64, sha256Of(big).toUtf8());
            // Only the copy: the patch is taken out.
            const int patch = manifest.indexOf("<patch");
            manifest.remove(patch, manifest.indexOf("/>", patch) + 2 - patch);
            r.server.serve("/update.xml", manifest);
        }) << "whole";
    }

    // Each broken form gives way to the next, and the installation ends up with the new bytes.
    void fallbacks()
    {
        QFETCH(Break, breakIt);
        QFETCH(QString, lastForm);
        Release r;
        r.writeChangedText("bin/app", text(100, "appended"));
        QVERIFY(r.publish());
        QVERIFY(!r.encodingOf("bin/app", "patch").isEmpty());
        QVERIFY(!r.encodingOf("bin/app", "zstd").isEmpty());
        breakIt(r);

        QVERIFY(r.update());
        QVERIFY(r.installedIsNew());
        const QString last = r.requested().last();
        const QString expected =
            lastForm == "whole" ? "/r/bin/app" : "/r/" + r.encodingOf("bin/app", "zstd");
        QCOMPARE(last, expected);
    }

    void programsTravelAsLzPatches_data()
    {
        QTest::addColumn<bool>("largestFirst"); // the manifest's forms of bin/app reversed
        QTest::newRow("as the tool lists them") << false;
        QTest::newRow("listed largest first") << true;
    }

    // A program moved by a changed function: the tool lists its lzpatch, a twentieth and more
    // below the zstd patch, and lists the forms smallest first; data changed in a few bytes gets
    // none. The updater fetches the smallest form it can apply, whatever the order.
    void programsTravelAsLzPatches()
    {
        QFETCH(bool, largestFirst);
        Release r;
        const QByteArray program = compiledProgram(false), changed = compiledProgram(true);
        QVERIFY(!program.isEmpty() && !changed.isEmpty());
        r.write("bin/app", program, changed);
        // Changed in place: the zstd patch is as small as patches get, no copy is worth it.
        const QByteArray data = incompressible(300000, 5);
        r.write("lib/data.bin", data, QByteArray(data).replace(1000, 9, "version 2"));
        QVERIFY(r.publish());
        QVERIFY(r.encodingOf("lib/data.bin", "lzpatch").isEmpty());
        QVERIFY(!r.encodingOf("lib/data.bin", "patch").isEmpty());
        QByteArray manifest = readFile(r.manifestPath);
        const int file = manifest.indexOf("path=\"bin/app\"");
        const int end = manifest.indexOf("</file>", file);
        QList<int> at;
        QList<qint64> sizes;
        for (const char *element : {"<lzpatch ", "<patch ", "<zstd "}) {
            at.append(manifest.indexOf(element, file));
            const int size = manifest.indexOf("size=\"", at.last()) + 6;
            sizes.append(manifest.mid(size, manifest.indexOf('"', size) - size).toLongLong());
        }
        QVERIFY(file > 0 && at[0] > file && at[0] < at[1] && at[1] < at[2] && at[2] < end);
        QVERIFY2(sizes[0] * 100 <= sizes[1] * 95 && sizes[1] < sizes[2],
                 qPrintable(QStringLiteral("%1 %2 %3").arg(sizes[0]).arg(sizes[1]).arg(sizes[2])));
        if (largestFirst) {
            const int first = manifest.lastIndexOf('\n', at[0]) + 1;
            const int last = manifest.indexOf('\n', at[2]) + 1;
            QList<QByteArray> lines = manifest.mid(first, last - first).split('\n');
            lines.removeLast();
            std::reverse(lines.begin(), lines.end());
            manifest.replace(first, last - first, lines.join('\n') + '\n');
            writeFile(r.manifestPath, manifest);
            r.serveTree();
            const QByteArray reversed = readFile(r.manifestPath);
            QVERIFY(reversed.indexOf("<zstd ", file) < reversed.indexOf("<lzpatch ", file));
        }
        QVERIFY(r.update());
        QVERIFY(r.installedIsNew());
        QStringList requested = r.requested();
        requested.sort();
        QCOMPARE(requested, QStringList({"/r/" + r.encodingOf("bin/app", "lzpatch"),
                                         "/r/" + r.encodingOf("lib/data.bin", "patch")}));
    }

    // An lzpatch that lies (here about the size it makes) is refused before its bytes are used,
    // with a line that says why, and the whole file travels in its place.
    void aLyingLzPatchIsRefused()
    {
        Release r;
        r.write("bin/app", compiledProgram(false), compiledProgram(true));
        QVERIFY(r.publish());
        const QString href = r.encodingOf("bin/app", "lzpatch");
        QVERIFY(!href.isEmpty());
        QByteArray lying = readFile(r.encodingFile(href));
        const qint64 size = qFromLittleEndian<qint64>(lying.constData() + 8);
        qToLittleEndian<qint64>(size + 1, lying.data() + 8);
        r.server.serve("/r/" + href.toStdString(), lying);
        QByteArray manifest = readFile(r.manifestPath);
        const int at = manifest.indexOf("<lzpatch ");
        const int sha = manifest.indexOf("sha256=\"", at) + 8;
        manifest.replace(sha, 64, sha256Of(lying).toUtf8());
        // Nothing but the lzpatch and the whole file.
        for (const char *element : {"<patch ", "<zstd "}) {
            const int other = manifest.indexOf(element, at);
            manifest.remove(other, manifest.indexOf("/>", other) + 2 - other);
        }
        r.server.serve("/update.xml", manifest);
        const ProgramRun run =
            tracedCheckAndPass({"-f", "-o", "/dev/null", "-e", "trace=none"},
                               r.server.url("/update.xml"), r.server.url("/r"), r.install.path());
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(r.installedIsNew());
        QCOMPARE(r.requested(), QStringList({"/r/" + href, "/r/bin/app"}));
        QVERIFY2(run.err.startsWith("updater: bin/app: the lzpatch cannot be used (" +
                                    r.server.url("/r/" + href.toStdString()).toUtf8() +
                                    ": cannot be decoded: the patch makes " +
                                    QByteArray::number(size + 1) + " bytes, the manifest lists " +
                                    QByteArray::number(size) + "); taking the whole file instead"),
                 run.err.constData());
        // The publisher's --verify --files decodes it as the updater does, and says the same.
        writeFile(r.encodingFile(href), lying);
        writeFile(r.manifestPath, manifest);
        const ProgramRun verify =
            runProgram(QStringLiteral(TOOL_BINARY),
                       {"--verify", r.manifestPath, r.old.path(), "--files", r.fresh.path(),
                        "--encodings-dir", r.cache.filePath("updater-encodings")});
        QCOMPARE(verify.exitCode, 1); // bin/app differs from the old release, as it should
        QVERIFY2(verify.err.contains("updater-manifest: bin/app: lzpatch " + href.toUtf8() +
                                     ": cannot be decoded: the patch makes"),
                 verify.err.constData());
    }

    // An empty installed file is no base: a patch the manifest names for it is never asked for,
    // and the compressed copy travels.
    void aPatchFromAnEmptyFileIsNotAskedFor()
    {
        Release r;
        r.writeChangedText("bin/app");
        QVERIFY(r.publish());
        writeFile(r.install.filePath("bin/app"), QByteArray());
        QByteArray manifest = readFile(r.manifestPath);
        const int base = manifest.indexOf("base-md5=\"", manifest.indexOf("<patch")) + 10;
        manifest.replace(base, 32, "D41D8CD98F00B204E9800998ECF8427E");
        r.server.serve("/update.xml", manifest);
        QVERIFY(r.update());
        QVERIFY(r.installedIsNew());
        QVERIFY(!r.requested().contains("/r/" + r.encodingOf("bin/app", "patch")));
        QCOMPARE(r.requested().last(), "/r/" + r.encodingOf("bin/app", "zstd"));
    }

    void aBaseChangedAfterTheCheckIsNotPatched_data()
    {
        QTest::addColumn<bool>("program"); // an lzpatch listed first, its base changed in place
        QTest::newRow("a text, longer now (the zstd patch)") << false;
        QTest::newRow("a program, one byte changed (the lzpatch, then the zstd patch)") << true;
    }

    // The installed file changed between the check and the pass: the patches no longer apply to
    // it (its MD5, taken while a patch decodes, says so), and the next form is installed.
    void aBaseChangedAfterTheCheckIsNotPatched()
    {
        QFETCH(bool, program);
        Release r;
        QByteArray old;
        if (program) {
            old = compiledProgram(false);
            r.write("bin/app", old, compiledProgram(true));
        } else {
            old = r.writeChangedText("bin/app");
        }
        QVERIFY(r.publish());
        QCOMPARE(r.encodingOf("bin/app", "lzpatch").isEmpty(), !program);
        UpdateChecker checker(r.server.url("/update.xml"), r.install.path(), {}, QString(),
                              r.cache.filePath("state"));
        QVERIFY(checker.check());
        if (program)
            old[old.size() / 2] = char(old[old.size() / 2] ^ 0x10);
        else
            old += "edited by hand";
        writeFile(r.install.filePath("bin/app"), old);
        QVERIFY(r.updateWith(checker.plan()));
        QVERIFY(r.installedIsNew());
        QCOMPARE(r.requested().last(), "/r/" + r.encodingOf("bin/app", "zstd"));
        if (program)
            QCOMPARE(r.requested(), QStringList({"/r/" + r.encodingOf("bin/app", "lzpatch"),
                                                 "/r/" + r.encodingOf("bin/app", "patch"),
                                                 "/r/" + r.encodingOf("bin/app", "zstd")}));
    }

    // What stands at a patch's base by the time the pass reads it is read only if it is a regular
    // file of the installation, and at most the size the check saw: a FIFO does not block the
    // pass, a link is not followed (to an endless device, or to the very bytes elsewhere), and a
    // file grown since is not read whole. The patch is passed over; the next form is installed.
    void aBaseIsReadOnlyAsTheFileTheCheckSaw_data()
    {
        QTest::addColumn<QString>("standIn"); // fifo, zero (a link to /dev/zero), link, grown
        QTest::addColumn<QString>("said");
        const QString unread = "cannot be read as a patch's base: ";
        // clang-format off
        QTest::newRow("a FIFO") << "fifo" << unread + "not a regular file";
        QTest::newRow("a link to /dev/zero") << "zero" << unread + "a link, which is never followed here";
        QTest::newRow("a link to the same bytes elsewhere") << "link" << unread + "a link, which is never followed here";
        QTest::newRow("a file grown since the check") << "grown" << "changed since the check (915870 bytes then, 1964446 now)";
        // clang-format on
    }

    void aBaseIsReadOnlyAsTheFileTheCheckSaw()
    {
        QFETCH(QString, standIn);
        QFETCH(QString, said);
        Release r;
        const QByteArray old = r.writeChangedText("bin/app");
        QVERIFY(r.publish());
        UpdateChecker checker(r.server.url("/update.xml"), r.install.path(), {}, QString(),
                              r.cache.filePath("state"));
        QVERIFY(checker.check());
        const QString base = r.install.filePath("bin/app");
        QVERIFY(QFile::remove(base));
        if (standIn == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(base).constData(), 0644), 0);
        } else if (standIn == "zero") {
            QVERIFY(QFile::link("/dev/zero", base));
        } else if (standIn == "link") {
            writeFile(r.cache.filePath("copy"), old);
            QVERIFY(QFile::link(r.cache.filePath("copy"), base));
        } else {
            writeFile(base, old + QByteArray(1 << 20, 'g'));
        }
        // The pass's lines, from standard error, where the updater writes them.
        QTemporaryFile err;
        QVERIFY(err.open());
        const int kept = ::dup(2);
        ::dup2(err.handle(), 2);
        const bool updated = r.updateWith(checker.plan());
        ::dup2(kept, 2);
        ::close(kept);
        QVERIFY(updated);
        QVERIFY(r.installedIsNew());
        QCOMPARE(r.requested().last(), "/r/" + r.encodingOf("bin/app", "zstd"));
        const QByteArray lines = readFile(err.fileName());
        const QByteArray line = "updater: bin/app: the patch cannot be used (" +
                                QFile::encodeName(base) + ": " + said.toUtf8() +
                                "); taking the compressed copy instead\n";
        QVERIFY2(lines.count(line) == 1 && lines.count('\n') == 1, lines.constData());
    }

    // A disk that cannot give the decoded file its length: the room is asked for before anything
    // is decoded into the file's mapping (where a page the disk cannot hold would fault the
    // updater instead of failing a call), and the whole file, written plainly, is taken instead.
    void noRoomToDecodeIntoTakesTheWholeFile()
    {
        Release r;
        r.writeChangedText("bin/app");
        QVERIFY(r.publish());
        const ProgramRun run =
            tracedCheckAndPass({"-f", "-o", "/dev/null", "-e", "trace=fallocate", "-e",
                                "inject=fallocate:error=ENOSPC"},
                               r.server.url("/update.xml"), r.server.url("/r"), r.install.path());
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(r.installedIsNew());
        QVERIFY2(run.err.contains("cannot be given its") &&
                     run.err.contains("taking the whole file"),
                 run.err.constData());
        QCOMPARE(r.requested().last(), QStringLiteral("/r/bin/app"));
    }

    // The updater's standard error is the host's log: a pass that takes its patches and copies
    // as planned says nothing there, not even a warning of Qt's.
    void aPassOfEncodedFormsSaysNothing()
    {
        Release r;
        r.writeChangedText("bin/app");
        r.write("lib/new.txt", QByteArray(), text(20000, "a file the old release did not have"));
        QVERIFY(r.publish());
        const ProgramRun run =
            tracedCheckAndPass({"-f", "-o", "/dev/null", "-e", "trace=none"},
                               r.server.url("/update.xml"), r.server.url("/r"), r.install.path());
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(r.installedIsNew());
        QVERIFY2(run.err.isEmpty(), run.err.constData());
    }

    // A dropped encoded transfer resumes where it was cut, with the decoder's state kept.
    void aDroppedPatchResumes()
    {
        Release r;
        QByteArray program = incompressible(3000000, 7);
        QByteArray changed = program;
        for (int i = 0; i < 40; ++i)
            changed.replace(i * 70000, 5000, incompressible(5000, quint32(100 + i)));
        r.write("bin/app", program, changed);
        QVERIFY(r.publish());
        const QString href = r.encodingOf("bin/app", "patch");
        const QByteArray patch = readFile(r.encodingFile(href));
        QVERIFY(patch.size() > 100000);
        TestServer::Reply dropped;
        dropped.body = patch.toStdString();
        dropped.mode = TestServer::Mode::DropAfter;
        dropped.dropAfter = size_t(patch.size() / 2);
        dropped.etag = "\"p1\"";
        TestServer::Reply whole;
        whole.body = patch.toStdString();
        whole.etag = "\"p1\"";
        r.server.serveInTurn("/r/" + href.toStdString(), {dropped}, whole);

        QVERIFY(r.update());
        QVERIFY(r.installedIsNew());
        const auto requests = r.server.requests();
        QCOMPARE(requests.back().header("Range"),
                 "bytes=" + std::to_string(patch.size() / 2) + "-");
        QVERIFY(r.server.bodyBytesSent() <= size_t(patch.size()) + 1000);
    }

    // Another program of the same user cuts the staged file short while its compressed copy is
    // decoded into the file's mapping: the decode fails (the pages it writes have nothing behind
    // them), the file is fetched whole instead, and the updater never dies of it.
    void aStagedFileCutShortDuringItsDecode()
    {
        Release r;
        r.write("big.txt", QByteArray(), text(400000, "a line that compresses well"));
        QVERIFY(r.publish());
        const QString href = r.encodingOf("big.txt", "zstd");
        QVERIFY(!href.isEmpty());
        const QByteArray copy = readFile(r.encodingFile(href));
        qInfo("the copy: %d bytes", int(copy.size()));
        // A byte at a time: the decode is under way for seconds.
        r.server.serve("/r/" + href.toStdString(), TestServer::dripping(copy.toStdString(), 5));
        std::atomic<bool> cut{false}, stop{false};
        std::thread cutter([&] {
            while (!stop && !cut) {
                const QStringList parts =
                    QDir(r.install.path()).entryList({".upd-*.part"}, QDir::Files | QDir::Hidden);
                for (const QString &part : parts) {
                    const QString path = r.install.filePath(part);
                    if (QFileInfo(path).size() > 1000000) {
                        QThread::msleep(100);
                        cut = ::truncate(QFile::encodeName(path).constData(), 0) == 0;
                    }
                }
                QThread::msleep(5);
            }
        });
        const ProgramRun run =
            checkAndPass(r.server.url("/update.xml"), r.server.url("/r"), r.install.path());
        stop = true;
        cutter.join();
        QVERIFY(cut);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY2(run.err.contains("cut short while it was decoded into"), run.err.constData());
        QVERIFY(r.installedIsNew());
    }

    // A file decoded into a view larger than how far ahead its pages are made ready: every byte
    // written lands in the file, and a view given up long before its end (its writer stopped,
    // the pages ahead waiting for it) lets go at once.
    void aLargeViewHoldsEveryByteAndLetsGo()
    {
        QTemporaryDir dir;
        const std::int64_t length = std::int64_t(100) << 20;
        const QByteArray path = QFile::encodeName(dir.filePath("big.part"));
        os::OpenFile file(::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        QVERIFY(file.isOpen());
        {
            MappedOutput view(file, length);
            QVERIFY(view.ok());
            for (std::int64_t at = 0; at < length; at += 1 << 20) {
                std::memset(view.data() + at, 'a' + int(at >> 20) % 26, 1 << 20);
                view.wroteUpTo(at + (1 << 20));
            }
            QVERIFY(view.flush());
        }
        file.close();
        QFile written(dir.filePath("big.part"));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.size(), qint64(length));
        for (std::int64_t at = 0; at < length; at += 1 << 20) {
            const QByteArray mebibyte = written.read(1 << 20);
            QCOMPARE(mebibyte, QByteArray(1 << 20, char('a' + int(at >> 20) % 26)));
        }

        os::OpenFile other(::open(QFile::encodeName(dir.filePath("given-up.part")).constData(),
                                  O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        const auto start = std::chrono::steady_clock::now();
        {
            MappedOutput view(other, length);
            QVERIFY(view.ok());
            view.data()[0] = 'x';
            view.wroteUpTo(1);
            QTest::qWait(200); // the pages ahead are ready up to where they wait
        }
        QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(20));
    }

private:
    CurlGlobal m_curl;
};

QTEST_GUILESS_MAIN(EncodingTest)
#include "tst_encodings.moc"
