/*
 * Runs the path, reserved-name, URL and proxy functions over tables of strings and compares what
 * they return. Each test takes its rows from the function of the same name ending in _data: Qt
 * Test calls that first, then runs the test once per row, and QFETCH reads the row's values by
 * column name and type. The rows hold only text, and nothing here creates a file or opens a
 * connection, so a directory such as /opt/app need not exist. The rows share no state and can be
 * read or extended one by one.
 */
#include "update/base/ReservedName.h"
#include "update/manifest/FileUrl.h"
#include "update/manifest/InstallPath.h"
#include "update/net/ProxyName.h"

#include <QDir>
#include <QTest>

class PathsTest : public QObject {
    Q_OBJECT

private slots:
    // "inside" and "local" are separate answers: a row that is not inside still has a local path.
    // A path from installFilePath is therefore no proof of containment, which has to be asked for
    // on its own.
    void containment_data()
    {
        QTest::addColumn<QString>("installDir");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("inside");
        QTest::addColumn<QString>("local");

        // clang-format off
        QTest::newRow("plain") << "/opt/app" << "a.txt" << true << "/opt/app/a.txt";
        QTest::newRow("subdirectory") << "/opt/app" << "bin/x.dll" << true << "/opt/app/bin/x.dll";
        QTest::newRow("backslashes") << "/opt/app" << "bin\\app.exe" << true << "/opt/app/bin/app.exe";
        QTest::newRow("inner .. stays inside") << "/opt/app" << "a/../b" << true << "/opt/app/b";
        // The .. takes away "app", which leaves /opt/x. One more .., as in the next row, takes
        // away "opt" too and gives /x.
        QTest::newRow("climbs out") << "/opt/app" << "../x" << false << "/opt/x";
        QTest::newRow("climbs out by backslashes") << "/opt/app" << "..\\..\\x" << false << "/x";
        // /opt/app2/x begins with the text "/opt/app", so a bare prefix comparison would let it
        // in. The match has to end at a separator.
        QTest::newRow("sibling with common prefix") << "/opt/app" << "../app2/x" << false << "/opt/app2/x";
        QTest::newRow("absolute") << "/opt/app" << "/etc/passwd" << false << "/etc/passwd";
        QTest::newRow("absolute by backslash") << "/opt/app" << "\\etc\\passwd" << false << "/etc/passwd";
        // The directory itself does not count as inside: a path has to name something below it.
        // "a/.." comes to the same place and gets the same answer.
        QTest::newRow("the directory itself") << "/opt/app" << "." << false << "/opt/app";
        QTest::newRow("into itself by ..") << "/opt/app" << "a/.." << false << "/opt/app";
        QTest::newRow("trailing slash on dir") << "/opt/app/" << "a" << true << "/opt/app/a";
        QTest::newRow("relative dir") << "out" << "a" << true << "out/a";
        // The "./" of a dot directory stays in the result, yet an escaping path comes back as
        // "../a", not "./../a".
        QTest::newRow("dot dir") << "." << "a" << true << "./a";
        QTest::newRow("dot dir, escaping") << "." << "../a" << false << "../a";
        // The root already ends in its separator. Adding another would give "//", which /etc/x
        // does not start with.
        QTest::newRow("root dir") << "/" << "etc/x" << true << "/etc/x";
        // Only a whole segment of one or two dots has a meaning; three dots, or dots at either end
        // of a name, are ordinary names.
        QTest::newRow("names made of dots") << "/opt/app" << ".../.x/x." << true << "/opt/app/.../.x/x.";
        QTest::newRow("repeated slash") << "/opt/app" << "a//b" << true << "/opt/app/a/b";
        QTest::newRow("dot segment") << "/opt/app" << "a/./b" << true << "/opt/app/a/b";
        QTest::newRow("trailing slash") << "/opt/app" << "a/" << true << "/opt/app/a";
        QTest::newRow("ends in ..") << "/opt/app" << "a/b/.." << true << "/opt/app/a";
        QTest::newRow("colon") << "/opt/app" << "a:b" << true << "/opt/app/a:b";
        // clang-format on
    }

    void containment()
    {
        QFETCH(QString, installDir);
        QFETCH(QString, path);
        QFETCH(bool, inside);
        QFETCH(QString, local);
        QCOMPARE(isInsideInstallDir(installDir, path), inside);
        QCOMPARE(installFilePath(installDir, path), local);
        // The object built once for a directory must answer exactly as the two free functions do,
        // row by row.
        const InstallRoot root(installDir);
        QCOMPARE(root.contains(path), inside);
        QCOMPARE(root.filePath(path), local);
    }

    // The one plain-path rule: the journal's paths, an encoded form's address and the manifest's
    // fast path all read it.
    void plainPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("plain");
        // clang-format off
        QTest::newRow("names") << "a/b.txt" << true;
        QTest::newRow("names of dots") << ".../.x/x." << true;
        QTest::newRow("a colon inside") << "a/b:c" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("absolute") << "/a" << false;
        QTest::newRow("an empty name") << "a//b" << false;
        QTest::newRow("a trailing slash") << "a/" << false;
        // Plain is a matter of spelling, not of where the path leads: "a/../b" stays inside in the
        // containment table and is still refused here.
        QTest::newRow("a dot") << "./a" << false;
        QTest::newRow("a way up") << "a/../b" << false;
        QTest::newRow("a backslash") << "a\\b" << false;
        // A letter and a colon at the start are refused, while the colon in "a/b:c" comes later
        // and passes.
        QTest::newRow("a drive") << "C:x" << false;
        QTest::newRow("a drive, lower case") << "c:/x" << false;
        // Qt's file classes read a leading colon as a resource built into the program, so such a
        // name would not reach the disk.
        QTest::newRow("a Qt resource") << ":x" << false;
        // clang-format on
    }

    void plainPaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, plain);
        QCOMPARE(isPlainPath(path), plain);
    }

    void reservedNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("here");      // on this system (Linux)
        QTest::addColumn<bool>("anySystem"); // Windows too: letter case, trailing dots and spaces
        // clang-format off
        QTest::newRow("the journal") << ".upd-journal" << true << true;
        // "x/.." cancels out and leaves .upd-journal at the top, so the path has to be resolved
        // before its name is compared.
        QTest::newRow("through a folder") << "x/../.upd-journal" << true << true;
        QTest::newRow("backslashes") << "x\\..\\.upd-lock" << true << true;
        // Staged names are reserved at every depth tried here, while the journal's fixed name in
        // the next row is reserved only at the top.
        QTest::newRow("a staged name deep down") << "a/b/.upd-Zz0099.part" << true << true;
        QTest::newRow("a fixed name below the top") << "sub/.upd-journal" << false << false;
        QTest::newRow("upper case") << ".UPD-JOURNAL" << false << true;
        QTest::newRow("a trailing dot") << ".upd-floor." << false << true;
        // Windows drops trailing dots and spaces when it opens a file, so there this spelling
        // reaches the reserved file itself. On Linux it is a different name.
        QTest::newRow("a trailing space") << ".upd-journal.new " << false << true;
        QTest::newRow("a staged name in upper case") << "d/.UPD-abcdef.PART" << false << true;
        // Seven characters stand between the dash and ".part", where the staged names that match
        // have six (Zz0099, abcdef).
        QTest::newRow("too long for the pattern") << ".upd-abcdefg.part" << false << false;
        QTest::newRow("an ordinary name") << "upd-journal" << false << false;
        // clang-format on
    }

    void reservedNames()
    {
        QFETCH(QString, path);
        QFETCH(bool, here);
        QFETCH(bool, anySystem);
        QCOMPARE(isReservedPath(path), here);
        // Passing true asks for the wider rule. In this table it adds matches to the narrow one
        // and takes none away.
        QCOMPARE(isReservedPath(path, true), anySystem);
    }

    void url_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("url");

        // clang-format off
        QTest::newRow("plain") << "http://h/r" << "a/b.txt" << "http://h/r/a/b.txt";
        // The base and the path are always joined by a slash, so a base should be given without
        // one at its end.
        QTest::newRow("base with slash doubles it") << "http://h/r/" << "a" << "http://h/r//a";
        QTest::newRow("space") << "http://h" << "my file.txt" << "http://h/my%20file.txt";
        QTest::newRow("backslashes") << "http://h" << "bin\\app.exe" << "http://h/bin/app.exe";
        // Each byte of the UTF-8 form is escaped by itself: é is the two bytes C3 A9 and becomes
        // %C3%A9. The slash between names is kept.
        QTest::newRow("non-ASCII") << "http://h" << "数据/é.txt"
                                   << "http://h/%E6%95%B0%E6%8D%AE/%C3%A9.txt";
        // A percent sign is escaped as well, so a path is to be passed unencoded: "%20" in a name
        // would become "%2520".
        QTest::newRow("reserved characters") << "http://h" << "a#b?c%d&e+f"
                                             << "http://h/a%23b%3Fc%25d%26e%2Bf";
        QTest::newRow("unreserved kept") << "http://h" << "A-z_0.9~" << "http://h/A-z_0.9~";
        // Only the path is encoded. The base goes in as given, space included, so it must already
        // be a usable URL.
        QTest::newRow("base left alone") << "http://h/my dir" << "x" << "http://h/my dir/x";
        // clang-format on
    }

    void url()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, url);
        QCOMPARE(fileUrl(base, path), url);
    }

    // The system's fixed proxy as libcurl takes it (Windows' Internet Options), read where no
    // proxy variable is set: per scheme, with its bypass list.
    void fixedSystemProxy_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("bypass");
        QTest::addColumn<QString>("proxy"); // empty: direct
        QTest::addColumn<QString>("noProxy");
        // clang-format off
        QTest::newRow("one for every scheme") << "https://u.example.com/x" << "proxy:8080" << "" << "proxy:8080" << "";
        QTest::newRow("per scheme") << "https://u.example.com/x" << "http=p1:80;https=p2:443" << "" << "p2:443" << "";
        // The setting names a proxy for http alone, so an https address goes direct. The choice
        // still counts as set, with an empty proxy.
        QTest::newRow("per scheme, none for this one") << "https://u.example.com/x" << "http=p1:80" << "" << "" << "";
        QTest::newRow("<local>: a name without a dot") << "http://intranet/x" << "proxy:8080" << "<local>" << "" << "";
        QTest::newRow("<local>: a dotted name goes through") << "http://u.example.com/x" << "proxy:8080" << "<local>" << "proxy:8080" << "";
        // "*.corp" is handed on as ".corp", and <local> is left out of noProxy because it is
        // applied to this host at once.
        QTest::newRow("a domain") << "http://u.corp/x" << "proxy:8080" << "*.corp;<local>" << "" << ".corp";
        QTest::newRow("a domain, another host") << "http://u.example.com/x" << "proxy:8080" << "*.corp" << "proxy:8080" << ".corp";
        QTest::newRow("a name") << "http://updates.example.com/x" << "proxy:8080" << "updates.example.com" << "" << "updates.example.com";
        // The pattern is matched here and makes the proxy empty, but it is not handed on: noProxy
        // stays empty.
        QTest::newRow("an address pattern") << "http://10.1.2.3/x" << "proxy:8080" << "10.*" << "" << "";
        // Two spaces in a row make no empty entry, and the list comes out joined by commas.
        QTest::newRow("separated by spaces too") << "http://b.corp/x" << "proxy:8080" << "a.corp  *.corp" << "" << "a.corp,.corp";
        // clang-format on
    }

    void fixedSystemProxy()
    {
        QFETCH(QString, url);
        QFETCH(QString, setting);
        QFETCH(QString, bypass);
        QFETCH(QString, proxy);
        QFETCH(QString, noProxy);
        const ProxyChoice choice = fixedProxyFor(url, setting, bypass);
        // "set" tells a setting that says direct from no setting at all; the proxy text is empty
        // for the first and cannot show the difference.
        QVERIFY(choice.set);
        QCOMPARE(choice.proxy, proxy);
        QCOMPARE(choice.noProxy, noProxy);
        // Without a setting nothing is chosen, whatever the bypass list holds.
        QVERIFY(!fixedProxyFor(url, QString(), bypass).set);
    }
};

// Starts a QCoreApplication, so no display is needed. The moc output is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(PathsTest)
#include "tst_paths.moc"
