/*
 * Lists a release tree and hashes its files for the manifest. scanRelease checks the root and
 * hands over to a Walker, which works in two passes: walk goes through the directories on the
 * calling thread, sorting out what cannot be published, and hashFound then reads the collected
 * files on a pool. What is wrong with an entry becomes a line in the scan's problems and the scan
 * goes on, so one run shows them together. The two passes are joined by m_found, whose indexes
 * pair each file with its digest.
 */
#include "ReleaseScan.h"

#include "Encodings.h"

#include "platform/files/InstallFolder.h"
#include "platform/qt/Paths.h"
#include "update/base/FileDigest.h"
#include "update/base/LoggableText.h"
#include "update/base/ReservedName.h"
#include "update/manifest/InstallPath.h"

#include "update/base/TaskPool.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

namespace {

// Serves a single scan: run() fills the members and returns the result, and nothing resets them
// for a second call.
class Walker {
public:
    Walker(const QString &root, const QStringList &excludes, const QString &skipPath,
           const ScanProgress &progress, int threads)
        : m_root(QFileInfo(root).canonicalFilePath()),
          m_skip(QFileInfo(skipPath).absoluteFilePath()), m_progress(progress),
          m_threads(std::max(1, threads))
    {
        for (const QString &glob : excludes) {
            const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(glob));
            (glob.contains(QLatin1Char('/')) ? m_pathGlobs : m_nameGlobs).append(re);
        }
    }

    ReleaseScan run()
    {
        m_visited.insert(m_root);
        walk(m_root, QString());
        hashFound();
        return m_scan;
    }

private:
    bool excluded(const QString &relative, const QString &name) const
    {
        for (const QRegularExpression &re : m_nameGlobs) {
            if (re.match(name).hasMatch())
                return true;
        }
        for (const QRegularExpression &re : m_pathGlobs) {
            if (re.match(relative).hasMatch())
                return true;
        }
        return false;
    }

    void problem(const QString &relative, const QString &reason)
    {
        m_scan.problems.append(relative + QStringLiteral(": ") + reason);
    }

    bool insideTree(const QString &canonical) const
    {
        // The added slash keeps a sibling out: with the root /out/rel, /out/rel-old/a begins with
        // the root's text but is not inside it.
        return canonical == m_root || canonical.startsWith(m_root + QLatin1Char('/'));
    }

    // The folder's entries by the names it stores, so that one whose name does not decode is
    // named in a problem rather than left out unsaid, as a listing of decoded names would.
    QFileInfoList entriesOf(const QString &dirPath, const QString &prefix)
    {
        const os::InstallFolder folder(qtos::nativePath(dirPath), {});
        if (!folder.isOpen()) {
            // prefix ends with a slash, which is cut off for the message; the root has no prefix
            // and is shown as ".". The empty list returned lets the walk go on with the other
            // directories.
            problem(prefix.isEmpty() ? QStringLiteral(".") : prefix.chopped(1),
                    QStringLiteral("the directory cannot be listed (") +
                        QString::fromStdString(folder.walkError().text()) + QLatin1Char(')'));
            return {};
        }
        QStringList decoded;
        for (const os::NativeString &name : folder.names()) {
            const QString text = qtos::fromNativeText(name);
#ifndef Q_OS_WIN
            // Decoding replaces bytes that are not valid, so a name that does not encode back to
            // the same bytes was damaged and could not be found again by its text.
            if (QFile::encodeName(text).toStdString() != name) {
                problem(prefix + escapedBytes(name),
                        QStringLiteral("the name is not valid UTF-8, so no manifest can name it"));
                continue;
            }
#else
            if (!text.isValidUtf16()) {
                problem(prefix + loggableLine(text),
                        QStringLiteral("the name is not valid UTF-16, so no manifest can name it"));
                continue;
            }
#endif
            decoded.append(text);
        }
        // A directory's own order differs between file systems; sorting fixes the order of the
        // walk and so of the problems.
        std::sort(decoded.begin(), decoded.end());
        QFileInfoList entries;
        for (const QString &name : decoded)
            entries.append(QFileInfo(dirPath + QLatin1Char('/') + name));
        return entries;
    }

    // Bytes as a line may show them: printable ASCII as it is, every other byte as \xNN.
    static QString escapedBytes(const os::NativeString &bytes)
    {
        QString shown;
        for (const unsigned char c : bytes) {
            // The byte 0x0A becomes \x0a, so a newline in a name cannot split the line.
            if (c >= 0x20 && c < 0x7f)
                shown += QLatin1Char(char(c));
            else
                shown += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        }
        return shown;
    }

    void walk(const QString &dirPath, const QString &prefix)
    {
        const QFileInfoList entries = entriesOf(dirPath, prefix);
        for (const QFileInfo &entry : entries) {
            const QString relative = prefix + entry.fileName();
            // The tool's own encodings, before any other rule: they are never release files.
            if (prefix.isEmpty() && entry.fileName() == QLatin1String(encodingsFolder))
                continue;
            // An excluded directory is not entered, so its whole content is left out. This comes
            // before the checks below, so an exclude also silences their problems; names that
            // entriesOf could not decode are reported there, before any exclude applies.
            if (excluded(relative, entry.fileName()))
                continue;
            // The manifest being written and its signature, which a second run in the same tree
            // would otherwise publish as files of the release: signing again changes them.
            if (!m_skip.isEmpty() &&
                (entry.absoluteFilePath() == m_skip ||
                 entry.absoluteFilePath() == m_skip + QLatin1String(".minisig")))
                continue;
            if (relative.contains(QChar::ReplacementCharacter)) {
                problem(relative, QStringLiteral("the name is not valid UTF-8"));
                continue;
            }
            if (holdsControlCharacter(entry.fileName())) {
                // The name is shown through loggableLine, since it holds the very characters that
                // would upset the output.
                problem(prefix + loggableLine(entry.fileName()),
                        QStringLiteral("the name holds a control character, which the updater "
                                       "refuses in a manifest"));
                continue;
            }
            if (relative.contains(QLatin1Char('\\'))) {
                problem(relative, QStringLiteral("the name contains a backslash, which the "
                                                 "updater reads as a directory separator"));
                continue;
            }
            if (entry.isSymLink()) {
                // The canonical path is empty when the target does not exist. A link to a file
                // inside the tree passes these checks and is published under the link's own name
                // with the target's bytes.
                const QString target = entry.canonicalFilePath();
                if (target.isEmpty()) {
                    problem(relative, QStringLiteral("broken symbolic link"));
                    continue;
                }
                if (!insideTree(target)) {
                    problem(relative, QStringLiteral("symbolic link leaves the release directory"));
                    continue;
                }
                // Walking it would publish the tree twice, or under the link's name only when the
                // link comes first; either way the installation would not be the release.
                if (entry.isDir()) {
                    problem(relative,
                            QStringLiteral("a link to a directory, which is not followed: "
                                           "clients receive files, not links; replace "
                                           "it with the directory or leave it out with "
                                           "--exclude"));
                    continue;
                }
            }
            if (entry.isDir()) {
                const QString canonical = entry.canonicalFilePath();
                if (m_visited.contains(canonical))
                    continue; // a link back into a directory already walked
                // Marked before descending, so that a path leading back here from below finds it
                // already present and the recursion ends.
                m_visited.insert(canonical);
                walk(entry.absoluteFilePath(), relative + QLatin1Char('/'));
            } else if (entry.isFile()) {
                addFile(entry, relative);
            } else {
                problem(relative, QStringLiteral("not a regular file (FIFO, socket or device)"));
            }
        }
    }

    // Turns away paths that the updater would not accept and records the rest. Nothing is read
    // yet; the permissions are taken now and converted after hashing.
    void addFile(const QFileInfo &entry, const QString &relative)
    {
        if (!isInsideInstallDir(QStringLiteral("/release"), relative)) {
            problem(relative, QStringLiteral("the updater would refuse this path"));
            return;
        }
        if (isReservedPath(relative, true)) {
            problem(relative, QStringLiteral("the updater keeps this name for its own files and "
                                             "ignores it in a manifest"));
            return;
        }
        m_found.push_back({relative, entry.absoluteFilePath(), int(entry.permissions())});
    }

    // Every file found, hashed on the pool; the scan takes them in path order whatever order
    // they finish in, so the same tree gives the same result on any number of threads.
    void hashFound()
    {
        // One slot per file, and the vector keeps its size while the tasks run: each task writes
        // only its own slot, so no lock is needed. A slot left empty means that the file could not
        // be read.
        std::vector<std::optional<FileDigests>> digests(m_found.size());
        std::atomic<int> done{0};
        std::atomic<qint64> bytes{0};
        {
            // No more threads than files, and at least one: 8 threads for 3 files give 3, no files
            // give 1. The block ends the pool before the slots are read; without a progress
            // callback nothing else here waits for the tasks.
            TaskPool pool(
                int(std::min<size_t>(size_t(m_threads), std::max<size_t>(1, m_found.size()))));
            for (size_t i = 0; i < m_found.size(); ++i) {
                pool.submit([&, i] {
                    // A read error part-way would publish a digest that no client's copy can
                    // match.
                    if (Result<FileDigests> read = fileDigests(m_found[i].path)) {
                        bytes += read->size;
                        digests[i] = read.take();
                    }
                    // Counted after a failed read too, or the loop below would wait for ever.
                    ++done;
                });
            }
            // Progress is reported from the calling thread about every 50 ms, so the callback is
            // never run by a worker.
            while (m_progress && done.load() < int(m_found.size())) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                m_progress(done.load(), bytes.load());
            }
        }
        for (size_t i = 0; i < m_found.size(); ++i) {
            const Found &file = m_found[i];
            if (!digests[i]) {
                problem(file.relative, QStringLiteral("cannot be read to its end"));
                continue;
            }
            m_scan.files.insert(file.relative, *digests[i]);
#ifndef Q_OS_WIN
            // Qt's flags hold each class's rwx bits in one hex digit: owner 0x7000, group 0x70,
            // others 0x7.
            const int p = file.permissions;
            // For rwxr-xr-x the digits are owner 7, group 5 and others 5: 7 << 6 | 5 << 3 | 5 is
            // 493, octal 755. The digit at 0x700, Qt's rights of the current user, is left out
            // because it depends on who runs the scan.
            m_scan.modes.insert(file.relative,
                                ((p >> 12) & 7) << 6 | ((p >> 4) & 7) << 3 | (p & 7));
#endif
            m_scan.bytes += digests[i]->size;
        }
        // The closing report counts only the files that were read, whereas the count during
        // hashing includes failures, so it may end lower than the last one shown.
        if (m_progress)
            m_progress(m_scan.files.size(), m_scan.bytes);
    }

    struct Found {
        QString relative, path;
        int permissions;
    };

    QString m_root;
    // Absolute path of the manifest being written; walk passes over it and its .minisig.
    QString m_skip;
    ScanProgress m_progress;
    QList<QRegularExpression> m_nameGlobs;
    QList<QRegularExpression> m_pathGlobs;
    int m_threads;
    // Canonical paths of the directories entered, the root included.
    QSet<QString> m_visited;
    std::vector<Found> m_found;
    ReleaseScan m_scan;
};

} // namespace

ReleaseScan scanRelease(const QString &root, const QStringList &excludes, const QString &skipPath,
                        const ScanProgress &progress, int threads)
{
    // Checked before a Walker is made, so that a wrong root gives one clear problem and no walk.
    if (!QFileInfo(root).isDir()) {
        ReleaseScan scan;
        scan.problems.append(root + QStringLiteral(": not a directory"));
        return scan;
    }
    return Walker(root, excludes, skipPath, progress, threads).run();
}
