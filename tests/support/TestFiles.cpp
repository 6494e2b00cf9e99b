/*
 * Makes the inputs that tests hand to the updater and describes the tree it leaves behind.
 * manifestXml writes the digests an entry already carries and computes none, so they have to come
 * from md5Of and sha256Of over the bytes that are served. Failures show in two ways: writeFile
 * fails the test, while readFile and compiledProgram return empty bytes for the caller to notice.
 */
#include "TestFiles.h"

#include "update/base/ReservedName.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // An existing file is truncated in place, so it keeps its inode and permissions.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        QFAIL(qPrintable(QStringLiteral("cannot write ") + path));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A missing file and an empty one look the same to the caller.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QByteArray md5Bytes(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toUpper());
}

QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toUpper());
}

QMap<QString, QString> treeSnapshot(const QString &root)
{
    QMap<QString, QString> tree;
    const QDir base(root);
    // Hidden and System bring in dot files and dangling links; linked directories are listed but
    // not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QString what;
        // Links are tested first because isDir follows them and would report a link to a folder as
        // a folder.
        if (info.isSymLink())
            what = QStringLiteral("link -> ") + info.symLinkTarget();
        else if (info.isDir())
            what = QStringLiteral("dir");
        else
            what = QStringLiteral("file %1 %2")
                       .arg(md5Of(readFile(path)))
                       .arg(int(info.permissions()), 0, 16);
        // The map sorts by path, so the order in which the disk lists entries does not affect a
        // comparison.
        tree.insert(base.relativeFilePath(path), what);
    }
    return tree;
}

QStringList stagedFilesBelow(const QString &root)
{
    QStringList found;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The journal is matched by prefix, so a name that adds something to it is found as well.
        if (isReservedName(it.fileName()) ||
            it.fileName().startsWith(QLatin1String(journalFileName)))
            found.append(base.relativeFilePath(path));
    }
    return found;
}

QByteArray manifestXml(const UpdateList &files, const QString &message)
{
    // The ampersand is replaced first; done later, it would escape the ampersands that the other
    // two replacements bring in.
    auto attr = [](QString text) {
        return text.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
            .replace(QLatin1Char('"'), QStringLiteral("&quot;"))
            .replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    };
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files>\n");
    for (const UpdateEntry &file : files) {
        // Both values go in with one call, so a path that itself contains %2 is not filled with
        // the md5.
        xml += QStringLiteral("  <file path=\"%1\" md5=\"%2\"").arg(attr(file.path), file.md5);
        if (!file.sha256.isEmpty())
            xml += QStringLiteral(" sha256=\"%1\"").arg(file.sha256);
        // Zero is a real size and is written; a negative one means the entry sets none.
        if (file.size >= 0)
            xml += QStringLiteral(" size=\"%1\"").arg(file.size);
        // Octal, padded to three digits: 420 is written as 644, and 5 as 005.
        if (file.mode >= 0)
            xml += QStringLiteral(" mode=\"%1\"").arg(file.mode, 3, 8, QLatin1Char('0'));
        xml += QStringLiteral("/>\n");
    }
    if (!message.isEmpty())
        xml += QStringLiteral("  <info MSG=\"%1\"/>\n").arg(attr(message));
    xml += QStringLiteral("</files>\n");
    return xml.toUtf8();
}

QByteArray compiledProgram(bool changed)
{
    QByteArray source = "#include <stdio.h>\n#include <string.h>\n";
    for (int i = 0; i < 200; ++i) {
        // Each function calls the one before it, so main reaches them all through f199. For i = 2
        // the body is "return (x * 17) ^ f1(x + 2);".
        QByteArray body = i == 0 ? QByteArray("return x + 1;")
                                 : QByteArray("return (x * %1) ^ f%2(x + %3);")
                                       .replace("%1", QByteArray::number(i * 7 + 3))
                                       .replace("%2", QByteArray::number(i - 1))
                                       .replace("%3", QByteArray::number(i));
        if (changed && i == 0)
            body.prepend("if (x > 100000) puts(\"a longer function in release 2\");");
        // noinline keeps the functions separate under -O2, and the read of the volatile y cannot
        // be optimized away.
        source += "__attribute__((noinline)) int f" + QByteArray::number(i) +
                  "(int x) { volatile int y = x; char b[24]; snprintf(b, sizeof b, \"%d\", y); " +
                  body + " }\n";
    }
    source += "int main(int c, char **v) { (void)v; printf(\"%d\\n\", f199(c)); return 0; }\n";
    QTemporaryDir dir;
    QProcess cc;
    cc.setWorkingDirectory(dir.path());
    cc.start("cc", {"-O2", "-x", "c", "-", "-o", "program"});
    cc.waitForStarted();
    cc.write(source);
    // The source goes in through standard input, and the compiler waits for its end before it can
    // finish.
    cc.closeWriteChannel();
    if (!cc.waitForFinished(60000) || cc.exitCode() != 0)
        return QByteArray();
    // Read into memory because the folder is deleted with dir on return.
    QFile program(dir.filePath("program"));
    return program.open(QIODevice::ReadOnly) ? program.readAll() : QByteArray();
}

QByteArray incompressible(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, '\0');
    // Values run from 0 to 255, all equally likely, which leaves a compressor nothing to shorten.
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}
