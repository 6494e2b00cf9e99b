// updater-manifest: writes the manifest the updater reads for a release directory, and checks an
// installation against a manifest with the updater's own reading and path rules.
#include "EncodingCache.h"
#include "EncodingCheck.h"
#include "Encodings.h"
#include "ManifestWriter.h"
#include "ReleaseScan.h"

#include "platform/system/Cores.h"
#include "platform/system/MemorySize.h"
#include "update/base/BodyLimits.h"
#include "update/base/CountText.h"
#include "update/base/LoggableText.h"
#include "update/check/PublishedRelease.h"
#include "update/manifest/Manifest.h"
#include "update/net/CurlGlobal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QTextCodec>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// main turns the command line into one of two runs, and its result is the exit code. A release run
// first checks its options, then publish works in a fixed order: scan and hash the tree, write the
// encodings, gather the removals, build the document in memory, measure it, and only then write it
// out. The scan's file map feeds the later stages, so a scan with problems ends the run before
// anything is encoded. A verification run hands the manifest and the installation to the updater's
// own check and reports what that returns. Messages go to standard error, which leaves standard
// output to the manifest or the list of paths.
const char usage[] =
    "Usage:\n"
    "  updater-manifest RELEASE_DIR [--message TEXT] [--version VERSION] [--notes FILE]\n"
    "                   [--output FILE] [--exclude GLOB]...\n"
    "                   [--compress] [--delta-from OLD_RELEASE_DIR]... [--encodings-dir DIR]\n"
    "                   [--previous OLD_RELEASE_DIR]...\n"
    "                   [--carry-from MANIFEST] [--carry-limit N]\n"
    "                   [--rollout-start TIME --rollout-hours N] [--jobs N] [--memory MIB]\n"
    "  updater-manifest --verify MANIFEST INSTALL_DIR [--public-key KEY]\n"
    "                   [--files BASE [--encodings-dir DIR]]\n"
    "  updater-manifest --help | --version\n"
    "\n"
    "The first form hashes every file below RELEASE_DIR and writes the manifest (to standard\n"
    "output, or to FILE, replaced in one step). Paths are relative, with \"/\" between\n"
    "directories, in the order the updater uses, so the same tree always gives the same bytes.\n"
    "An output file inside the tree is always left out, and so is its signature FILE.minisig,\n"
    "whatever --exclude says. A GLOB without \"/\" leaves out every file or directory of that\n"
    "name anywhere (\"*.pdb\"); one with \"/\" is matched against the whole relative path\n"
    "(\"docs/drafts/*\"). Entries that no client could use (FIFOs, broken links,\n"
    "links leaving the tree, unreadable files, names with a backslash) are reported and no\n"
    "manifest is written.\n"
    "\n"
    "Every file is listed with its md5, sha256, size and permission bits (mode).\n"
    "\n"
    "--version names the release (at most 64 characters, as \"2.0.1\") in a <release> element;\n"
    "the updater shows it on its question, and --verify names it. --notes FILE adds the release\n"
    "notes (UTF-8, at most 16384 characters; Markdown when FILE ends in .md, else plain text),\n"
    "which the question shows above the files.\n"
    "\n"
    "--compress writes a zstd copy (level 19, long-distance matching) of each file where it\n"
    "saves at least 10 %, and each --delta-from a zstd patch from that older release's file to\n"
    "each file that changed, kept where it is at least 10 % smaller than the copy (or the file),\n"
    "and an lzpatch (bsdiff's layout in LZMA2, made for programs), kept where it is that much\n"
    "smaller and also at least 5 % smaller than the zstd patch; updaters that do not know it\n"
    "take the zstd patch. Each file's forms are listed smallest first.\n"
    "They go into DIR (--encodings-dir; by default updater-encodings/ beside the --output file,\n"
    "or in the working directory), never into RELEASE_DIR, which the tool only reads; each is\n"
    "named by its own sha256, and the manifest lists them per file as updater-encodings/NAME\n"
    "below WebPath: upload DIR there. An updater takes the smallest that fits the installed\n"
    "file, the whole file when none does. Encodings of earlier runs that no file uses are\n"
    "removed from DIR; a folder updater-encodings/ at the top of RELEASE_DIR (an older run's) is\n"
    "never a release file. Each encoding is also kept in $XDG_CACHE_HOME/updater-manifest/\n"
    "encodings/ and taken from there, checked against its digest, by a run over the same bytes.\n"
    "\n"
    "Every file of a --delta-from or --previous tree that RELEASE_DIR lacks is listed as a\n"
    "<remove> with its md5 and sha256: an updater removes it where it still holds exactly those\n"
    "bytes (and keeps it where a person changed it). Never a file --exclude leaves out (use it\n"
    "for files a release must never take back, such as a default configuration), an empty file,\n"
    "updater-encodings/, or the output file and its signature. --carry-from keeps the removals\n"
    "of an earlier manifest (a file or a URL), except where RELEASE_DIR lists the path again;\n"
    "--carry-limit N keeps only the first N of them. A manifest an updater would refuse (more\n"
    "than 200000 files or removals, or more than 64 MiB) is not written.\n"
    "\n"
    "--jobs N hashes and encodes N files at once (default: one per core the process may run\n"
    "on); the output is the same on any number. --memory MIB is what the files encoded at once\n"
    "may take together, by an estimate of each (default: a quarter of the memory the process\n"
    "may use, a container's limit included, at most 2048); a file whose estimate is larger\n"
    "runs alone.\n"
    "\n"
    "--rollout-start TIME (UTC, as 2026-12-20T09:00:00Z) and --rollout-hours N stage the\n"
    "release: before TIME no installation is offered it, after N hours every one is, and in\n"
    "between each once its place, drawn at random once per installation, comes.\n"
    "\n"
    "--verify reads MANIFEST (a file, or an http:// or https:// URL) as the updater does and\n"
    "prints each listed file of INSTALL_DIR that is missing or differs, one a line, and each file\n"
    "an updater would remove as \"remove: PATH\". With\n"
    "--public-key (a minisign.pub file, or the key itself) it first checks MANIFEST's signature\n"
    "(MANIFEST.minisig, or the URL with .minisig before its query) as a keyed updater does, and\n"
    "compares each file's sha256 too. With --files (the release tree, or the URL clients use as\n"
    "WebPath; with --encodings-dir, the folder the encodings were written to, before they are\n"
    "uploaded) it checks every encoded form the manifest lists as well: its size and sha256, and\n"
    "that a compressed copy, or a patch whose base is the installed file, decodes to the file;\n"
    "without it, a manifest that lists encoded forms fails the verification, unchecked.\n"
    "\n"
    "Exit codes: 0 done (--verify: nothing differs), 1 problems found (--verify: some files\n"
    "differ), 2 bad usage or an unusable manifest.\n"
    "\n"
    "Examples:\n"
    "  updater-manifest build/release --message \"Version 2.1 fixes printing.\" \\\n"
    "      --exclude '*.pdb' --output build/update.xml\n"
    "  updater-manifest --verify https://updates.example.com/update.xml /opt/app\n";

// Each line as the updater writes its own: no URL's secrets, no control character from a name.
void printErr(const QString &text)
{
    // The text is split first so that loggableLine gets one line at a time and the line feeds
    // between them survive. A message ending in a newline splits into its text and an empty last
    // piece, and the join puts that newline back.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = loggableLine(line);
    std::fputs(lines.join(QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
}

// Returns the exit code for bad usage or an unusable input, so a caller can report and leave in
// one statement. Problems in the release itself are printed with printErr and return 1 instead.
int fail(const QString &message)
{
    printErr(QStringLiteral("updater-manifest: ") + message + QStringLiteral("\n"));
    return 2;
}

// A progress line that rewrites itself, for people watching a large tree being hashed.
class ProgressLine {
public:
    // Shown only when standard error is a terminal: in a log file or a pipe the carriage returns
    // would pile up as one long line. The clock has to be started here, as update reads it.
    ProgressLine() : m_enabled(isatty(STDERR_FILENO)) { m_clock.start(); }
    // The progress text has no newline of its own, so one is written here, and only if something
    // was shown. Whatever is printed next then starts on a fresh line, provided this object is
    // gone by that time.
    ~ProgressLine()
    {
        if (m_shown)
            std::fputs("\n", stderr);
    }
    // Prints at most once in 200 ms, however often it is called; the calls between are dropped, so
    // the last figures shown can be lower than the final ones. It takes no lock, so calls must not
    // overlap.
    void update(int files, qint64 bytes)
    {
        if (!m_enabled || m_clock.elapsed() < m_next)
            return;
        // Counted from now and not from the time that was due, so a long pause is not followed by
        // a burst of lines. An update at 950 ms allows the next one from 1150 ms.
        m_next = m_clock.elapsed() + 200;
        // The carriage return goes back to the start of the line, so the new text covers the old.
        // Dividing by 2^20 gives MiB: 1572864 bytes show as 1.5.
        std::fprintf(stderr, "\rhashed %d files, %.1f MiB", files, double(bytes) / (1 << 20));
        m_shown = true;
    }

private:
    bool m_enabled;
    bool m_shown = false;
    QElapsedTimer m_clock;
    // In milliseconds on m_clock; 0 lets the first update print at once.
    qint64 m_next = 0;
};

// Gathers everything that differs before it decides the exit code, so one run reports all of it.
// Only a failure of the check as a whole ends it early, with 2 and nothing on standard output.
int verify(const QString &manifestSource, const QString &installDir, const QString &keyText,
           const QString &filesBase, const QString &encodingsDir)
{
    const PublishedRelease release = checkPublishedRelease(manifestSource, installDir, keyText);
    // Printed ahead of the failure test, so the notes are seen even when the check could not be
    // completed.
    for (const QString &note : release.notes)
        printErr(QStringLiteral("updater-manifest: ") + note + QStringLiteral("\n"));
    if (!release.failure.isEmpty())
        return fail(release.failure);
    // A bare path means that the file is missing or differs. These lines and the "remove: " lines
    // below are all that goes to standard output here, so a script can read them apart from the
    // messages.
    for (const UpdateEntry &entry : release.stale)
        std::puts(entry.path.toLocal8Bit().constData());
    for (const QString &path : release.removals)
        std::puts(("remove: " + path).toLocal8Bit().constData());
    QStringList broken;
    if (!filesBase.isEmpty()) {
        // Made once and kept for the whole loop, since filesBase may be a URL and each file's
        // forms may need a transfer.
        const CurlGlobal curl;
        // The problems of each file are added to the list, so a bad form does not hide those of
        // later files. The installed file's path goes along because a patch can be decoded only
        // against the base it was made from.
        for (const PublishedFile &file : release.files)
            broken += checkEncodings(file.entry, filesBase, encodingsDir, file.localPath);
    } else {
        // A deployment whose encodings never reached the server passes every other check, while
        // each client falls back to the whole file and says so, file by file.
        const auto encoded =
            std::count_if(release.files.begin(), release.files.end(),
                          [](const PublishedFile &file) { return !file.entry.forms.isEmpty(); });
        // The count is of files, not of forms: a file with a copy and two patches counts once. A
        // manifest that lists no forms adds nothing here and can pass without --files.
        if (encoded > 0)
            broken.append(QStringLiteral("the encoded forms of %1 were not checked: give "
                                         "--files BASE (the URL clients use as WebPath, or the "
                                         "release tree with --encodings-dir DIR) to check what "
                                         "clients fetch")
                              .arg(counted(int(encoded), "file", "files")));
    }
    for (const QString &problem : broken)
        printErr(QStringLiteral("updater-manifest: ") + problem + QStringLiteral("\n"));
    // An installation can match the manifest in every file and still fail here, as a release that
    // no updater would offer has not reached anyone.
    if (!release.heldBack.isEmpty())
        printErr(QStringLiteral("updater-manifest: an updater holds the release back from every "
                                "installation: ") +
                 release.heldBack + QStringLiteral("\n"));
    // Exit code 0 needs all four to be empty. The notes printed at the start do not count.
    return release.stale.isEmpty() && release.removals.isEmpty() && broken.isEmpty() &&
                   release.heldBack.isEmpty()
               ? 0
               : 1;
}

// The path with every link of the part that exists resolved, for a folder that may not exist yet.
QString resolvedPath(const QString &path)
{
    // canonicalFilePath gives an empty string for a path that does not exist, so the loop climbs
    // to the nearest folder that does and keeps the names it drops in rest. Take /srv/out/new/enc,
    // where only /srv/out exists and is a link to /data: rest becomes "enc", then "new/enc", and
    // the result is /data/new/enc.
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath()), rest;
    // The test against the root path makes sure the climb ends.
    while (!QFileInfo::exists(existing) && existing != QDir::rootPath()) {
        rest =
            QFileInfo(existing).fileName() + (rest.isEmpty() ? QString() : QLatin1Char('/') + rest);
        existing = QFileInfo(existing).absolutePath();
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    return rest.isEmpty() ? canonical : canonical + QLatin1Char('/') + rest;
}

// Whether path is folder or lies below it, links resolved.
bool liesWithin(const QString &path, const QString &folder)
{
    // Both sides are resolved, since a link in either one would make two spellings of the same
    // folder look unrelated.
    const QString inner = resolvedPath(path), outer = resolvedPath(folder);
    // The added slash makes the match end at a whole folder name: without it /srv/release-old
    // would count as lying within /srv/release.
    return inner == outer || inner.startsWith(outer + QLatin1Char('/'));
}

// What a release takes back: the removals that its older trees and an earlier manifest give.
struct RemovalOptions {
    // These trees give removals only; those of --delta-from give patches as well. publish joins
    // the two lists, so a tree need not be named under both options.
    QStringList previous; // --previous trees (the --delta-from ones count too)
    QString carryFrom;
    // -1 means no limit and comes only from this default, as the command line accepts 0 or more. 0
    // carries nothing forward, though the earlier manifest is still read.
    int carryLimit = -1;
};

// Whether an updater reads the document at all, or why it would refuse it.
Result<> withinBounds(const QByteArray &document, int files, int removals)
{
    // A count equal to the limit passes; only one above it is refused. The counts are tested
    // before the size because they tell the publisher more exactly what to reduce.
    if (files > maxManifestFiles)
        return Result<>::failure(
            QStringLiteral("the release has %1 files, more than the %2 an updater takes")
                .arg(files)
                .arg(maxManifestFiles));
    if (removals > maxManifestRemovals)
        return Result<>::failure(
            QStringLiteral("the manifest would list %1 removals, more than the %2 an updater "
                           "takes (--carry-limit keeps fewer)")
                .arg(removals)
                .arg(maxManifestRemovals));
    // Measured on the finished document, since the length of the paths, the message, the notes and
    // the listed forms all add to it.
    if (document.size() > manifestBodyLimit)
        return Result<>::failure(
            QStringLiteral("the manifest would be %1 bytes, more than the %2 an updater takes")
                .arg(document.size())
                .arg(manifestBodyLimit));
    return Result<>::success();
}

// Returns 1 where the release cannot be published as it stands, and 2 where the earlier manifest
// cannot be read or the output cannot be written. The encodings come before the document because
// the document lists them, so a run that stops after that stage may leave encodings without a new
// manifest.
int publish(const QString &root, const QString &message, const QString &output,
            const QStringList &excludes, const EncodingOptions &encoding,
            const RemovalOptions &removing, const ManifestRollout &rollout, const QString &version,
            const QString &notes, bool notesMarkdown)
{
    ReleaseScan scan;
    {
        // The inner block ends the progress line's life right after the scan, so its closing
        // newline is out before any problem is printed.
        ProgressLine progress;
        scan = scanRelease(
            root, excludes, output, [&](int files, qint64 bytes) { progress.update(files, bytes); },
            encoding.threads);
    }
    // One entry that cannot be published stops the whole release, but all of them are printed
    // first, so they can be dealt with in one go.
    if (!scan) {
        for (const QString &problem : scan.problems)
            printErr(QStringLiteral("updater-manifest: ") + problem + QStringLiteral("\n"));
        printErr(QStringLiteral("updater-manifest: %1 entries cannot be published; no manifest "
                                "written\n")
                     .arg(scan.problems.size()));
        return 1;
    }
    // An empty tree, or one whose files are all excluded, has no problems and so passes the test
    // above. It needs a test of its own.
    if (scan.files.isEmpty()) {
        printErr(QStringLiteral("updater-manifest: %1 holds no file; the updater refuses a "
                                "manifest without files\n")
                     .arg(root));
        return 1;
    }
    // Called on every run, also when neither --compress nor --delta-from is given; main has by
    // then settled which folder it may touch, if any.
    const Encodings encodings = writeEncodings(root, scan.files, encoding);
    if (!encodings) {
        for (const QString &problem : encodings.problems)
            printErr(QStringLiteral("updater-manifest: ") + problem + QStringLiteral("\n"));
        return 1;
    }
    // Goes to standard error because standard output may be carrying the manifest itself.
    if (encoding.compress || !encoding.deltaFrom.isEmpty())
        printErr(QStringLiteral("updater-manifest: %1 of %2 get encodings: %3 of %4, %5 of %6 "
                                "(%7 of %8 made by an earlier run)\n")
                     .arg(counted(encodings.forms.size(), "file", "files"))
                     .arg(counted(encodings.rawBytes, "byte", "bytes"))
                     .arg(counted(encodings.copies, "copy", "copies"))
                     .arg(counted(encodings.copyBytes, "byte", "bytes"))
                     .arg(counted(encodings.patches, "patch", "patches"))
                     .arg(counted(encodings.patchBytes, "byte", "bytes"))
                     .arg(encodings.cached)
                     .arg(counted(encodings.encoded, "encoding", "encodings")));
    // Lets the output file be recognised in an older tree too. With the release in /b/new and the
    // output /b/new/update.xml this is "update.xml", so an older tree's own update.xml is not
    // listed as a removal. An output at /b/update.xml gives "../update.xml", which names nothing
    // below an older tree.
    const QString skipRelative =
        output.isEmpty() ? QString()
                         : QDir(root).relativeFilePath(QFileInfo(output).absoluteFilePath());
    RemovalsFound removals = removalsFromOlderTrees(encoding.deltaFrom + removing.previous,
                                                    scan.files, excludes, skipRelative);
    // Unlike the problems of the scan, these do not end the run: the manifest is written with the
    // removals that could be read.
    for (const QString &problem : removals.problems)
        printErr(QStringLiteral("updater-manifest: not read for removals: ") + problem +
                 QStringLiteral("\n"));
    if (!removing.carryFrom.isEmpty()) {
        // The removals found in the trees are passed as known, so one that the earlier manifest
        // also holds is not listed twice. The limit applies to the carried ones alone: 5 from the
        // trees with --carry-limit 3 can make 8 in all.
        const CarriedRemovals carried =
            carriedRemovals(removing.carryFrom, scan.files, removals.removals, removing.carryLimit);
        // Ends the run, since going on would drop the earlier removals from the new manifest, and
        // a later run carrying from that one could not get them back.
        if (!carried.failure.isEmpty())
            return fail(QStringLiteral("--carry-from: ") + carried.failure);
        removals.removals += carried.removals;
    }
    // Built whole in memory, so that its size can be checked before the first byte is written
    // anywhere.
    const QByteArray document =
        manifestDocument(scan.files, scan.modes, message, encodings.forms, removals.removals,
                         rollout, version, notes, notesMarkdown);
    // Tested before the output is opened, so a manifest that is too large leaves the one already
    // at that path as it was.
    if (const Result<> bounded =
            withinBounds(document, int(scan.files.size()), int(removals.removals.size()));
        !bounded) {
        printErr(QStringLiteral("updater-manifest: ") + bounded.problem() +
                 QStringLiteral("; no manifest written\n"));
        return 1;
    }
    // fwrite may leave bytes in the stream's buffer, where a full disk or a closed pipe does not
    // show yet. The flush brings such an error out in time for the exit code.
    if (output.isEmpty()) {
        std::fwrite(document.constData(), 1, size_t(document.size()), stdout);
        return std::fflush(stdout) == 0 ? 0 : 2;
    }
    // QSaveFile writes to a temporary file and puts it in place at commit. A failed open, write or
    // commit therefore leaves the earlier manifest whole, and a reader never meets a half-written
    // one.
    QSaveFile file(output);
    if (!file.open(QIODevice::WriteOnly) || file.write(document) != document.size() ||
        !file.commit())
        return fail(output + QStringLiteral(": ") + file.errorString());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments().mid(1);

    if (args.isEmpty())
        return fail(QStringLiteral("no release directory given (see --help)"));
    // Looked for anywhere among the arguments and before the rest is checked, so help is shown
    // even on an otherwise unusable command line.
    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        std::fputs(usage, stdout);
        return 0;
    }
    // Prints the tool's own version only when it stands alone. Followed by a value, the same
    // option names the release and is handled in the loop below.
    if (args == QStringList{QStringLiteral("--version")}) {
        std::printf("updater-manifest %s\n", UPDATER_VERSION);
        return 0;
    }
    if (args.first() == QLatin1String("--verify")) {
        QString key, files, encodingsDir;
        // The option, the manifest and the directory make 3 arguments, and each further option
        // brings a value, so the count must be odd: 5 or 7 can be usable, 4 or 6 has a value
        // missing.
        bool usable = args.size() >= 3 && args.size() % 2 == 1;
        // Starts after the two fixed arguments and steps over an option and its value together.
        // The isEmpty tests send an option that already has a value to the last branch, so a
        // repeat is refused and does not replace the first.
        for (int i = 3; usable && i + 1 < args.size(); i += 2) {
            if (args.at(i) == QLatin1String("--public-key") && key.isEmpty())
                key = args.at(i + 1);
            else if (args.at(i) == QLatin1String("--files") && files.isEmpty())
                files = args.at(i + 1);
            else if (args.at(i) == QLatin1String("--encodings-dir") && encodingsDir.isEmpty())
                encodingsDir = args.at(i + 1);
            else
                usable = false;
        }
        // The encodings folder is used only along with --files, so giving it alone is refused and
        // not passed over in silence.
        usable = usable && (encodingsDir.isEmpty() || !files.isEmpty());
        if (!usable)
            return fail(QStringLiteral("--verify takes a manifest and an installation directory, "
                                       "and optionally --public-key KEY and --files BASE "
                                       "[--encodings-dir DIR]"));
        return verify(args.at(1), args.at(2), key, files, encodingsDir);
    }

    // The two rollout values stay as text until the loop is done, because they are valid only as a
    // pair and may come in either order.
    QString root, message, version, notesPath, output, rolloutStart, rolloutHours;
    QStringList excludes;
    EncodingOptions encoding;
    // One file on each core the process may run on (taskset, a container's cpuset); each file's
    // encoder on one thread, so the bytes are the same.
    encoding.threads = int(os::usableCores());
    encoding.cacheFolder = EncodingCache::defaultFolder();
    // A quarter of the memory the process may use (a container's limit included), at most 2 GiB:
    // a publisher's machine goes on working while a release is encoded.
    const qint64 usable = qint64(os::usableMemory());
    // If the memory is not known, the budget keeps the default it was built with, which is also
    // the upper bound. With 4 GiB usable the quarter is 1 GiB and is taken; with 32 GiB it would
    // be 8 GiB and the default holds.
    encoding.memoryBudget =
        usable > 0 ? std::min(usable / 4, encoding.memoryBudget) : encoding.memoryBudget;
    RemovalOptions removing;
    // A branch that takes a value moves i past it, and hasValue, worked out beforehand, keeps that
    // step inside the list. A value option that comes last matches no branch of its own and ends
    // at the "missing value" message.
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        // Repeating a plain option such as this one replaces the earlier value. --exclude,
        // --delta-from and --previous add to their lists, while a second --encodings-dir or
        // --carry-from is refused.
        if (arg == QLatin1String("--message") && hasValue)
            message = args.at(++i);
        else if (arg == QLatin1String("--version") && hasValue)
            version = args.at(++i);
        else if (arg == QLatin1String("--notes") && hasValue)
            notesPath = args.at(++i);
        else if (arg == QLatin1String("--output") && hasValue)
            output = args.at(++i);
        else if (arg == QLatin1String("--rollout-start") && hasValue)
            rolloutStart = args.at(++i);
        else if (arg == QLatin1String("--rollout-hours") && hasValue)
            rolloutHours = args.at(++i);
        else if (arg == QLatin1String("--exclude") && hasValue)
            excludes.append(args.at(++i));
        else if (arg == QLatin1String("--compress"))
            encoding.compress = true;
        else if (arg == QLatin1String("--encodings-dir") && hasValue && encoding.folder.isEmpty())
            encoding.folder = args.at(++i);
        else if (arg == QLatin1String("--delta-from") && hasValue)
            encoding.deltaFrom.append(args.at(++i));
        else if (arg == QLatin1String("--previous") && hasValue)
            removing.previous.append(args.at(++i));
        else if (arg == QLatin1String("--carry-from") && hasValue && removing.carryFrom.isEmpty())
            removing.carryFrom = args.at(++i);
        else if (arg == QLatin1String("--carry-limit") && hasValue) {
            // toInt gives 0 for text that is not a number, and 0 is a valid limit, so only this
            // flag tells "abc" from "0".
            bool number = false;
            removing.carryLimit = args.at(++i).toInt(&number);
            if (!number || removing.carryLimit < 0)
                return fail(QStringLiteral("--carry-limit takes a whole number of 0 or more"));
        } else if (arg == QLatin1String("--jobs") && hasValue) {
            bool number = false;
            encoding.threads = args.at(++i).toInt(&number);
            if (!number || encoding.threads < 1)
                return fail(QStringLiteral("--jobs takes a whole number of 1 or more"));
        } else if (arg == QLatin1String("--memory") && hasValue) {
            bool number = false;
            const qint64 mebibytes = args.at(++i).toLongLong(&number);
            // The upper bound keeps the shift below in range: 2^40 MiB becomes 2^60 bytes, which
            // still fits a signed 64-bit number.
            if (!number || mebibytes < 1 || mebibytes > (qint64(1) << 40))
                return fail(QStringLiteral("--memory takes a whole number of MiB, 1 or more"));
            // From MiB to bytes: 512 becomes 536870912. This replaces the default worked out
            // above, its upper bound included.
            encoding.memoryBudget = mebibytes << 20;
        } else if (arg.startsWith(QLatin1String("--")))
            return fail(QStringLiteral("unknown option or missing value: ") + arg);
        else if (root.isEmpty())
            root = arg;
        else
            return fail(QStringLiteral("more than one release directory given"));
    }
    // Can be tested only after the loop, as the directory may stand before, between or after the
    // options.
    if (root.isEmpty())
        return fail(QStringLiteral("no release directory given (see --help)"));
    // Beside the manifest, as the two are uploaded together; never into the tree, which is the
    // release as it was built. A run without encodings tidies that folder of the last run's.
    if (encoding.folder.isEmpty())
        encoding.folder =
            (output.isEmpty() ? QDir::currentPath() : QFileInfo(output).absolutePath()) +
            QLatin1Char('/') + QLatin1String(encodingsFolder);
    // Covers the default folder as well as a given one: a run started inside the release tree
    // without --output would put its encodings there. It is an error only if there is something to
    // encode.
    if (liesWithin(encoding.folder, root)) {
        if (encoding.compress || !encoding.deltaFrom.isEmpty())
            return fail(QStringLiteral("the encodings would be written into the release tree "
                                       "(%1), which the tool only reads: give --encodings-dir a "
                                       "folder outside it")
                            .arg(QDir::cleanPath(QFileInfo(encoding.folder).absoluteFilePath())));
        // Nothing is to be encoded, so the run goes on, but without the folder's path, so that
        // writeEncodings is not handed a place inside the release.
        encoding.folder.clear();
    }
    // A rollout the updater would read as malformed holds the release back from everyone: never
    // written.
    ManifestRollout rollout;
    // One of the two without the other is refused. With neither, rollout stays as it was built and
    // goes to the manifest writer like that.
    if (!rolloutStart.isEmpty() || !rolloutHours.isEmpty()) {
        if (rolloutStart.isEmpty() || rolloutHours.isEmpty())
            return fail(QStringLiteral("--rollout-start and --rollout-hours go together"));
        rollout = parseRollout(rolloutStart, rolloutHours);
        if (rollout.state != ManifestRollout::Set)
            return fail(QStringLiteral("no rollout written: ") + rollout.fault);
    }
    // A version the updater would not show is refused, not written.
    const bool controls = std::any_of(version.cbegin(), version.cend(), [](QChar c) {
        // The control characters below the space, then DEL and the range up to 0x9f. Tabs and line
        // feeds are among them.
        return c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f);
    });
    // Surrounding spaces are refused and not trimmed, so "2.0.1 " is an error. An empty version
    // passes all three tests and stands for a release without one.
    if (controls || version.trimmed() != version || version.size() > 64)
        return fail(QStringLiteral("--version takes at most 64 characters, without control "
                                   "characters or surrounding spaces"));
    QString notes;
    if (!notesPath.isEmpty()) {
        QFile file(notesPath);
        if (!file.open(QIODevice::ReadOnly))
            return fail(
                QStringLiteral("cannot read the notes %1: %2").arg(notesPath, file.errorString()));
        // A UTF-8 character takes at most 4 bytes, so notes within the limit are read whole. The
        // extra byte makes a longer file show without reading all of it: at 16384 characters the
        // read stops at 65537 bytes, and that many bytes decode to more than the limit.
        const QByteArray bytes = file.read(qint64(maxReleaseNotes) * 4 + 1);
        QTextCodec::ConverterState state;
        notes =
            QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
        // invalidChars counts bytes that are not UTF-8, and remainingChars a character cut off at
        // the end of the input, which the text alone would not show. The size is in UTF-16 units,
        // so a character outside the basic plane counts as two.
        if (state.invalidChars > 0 || state.remainingChars > 0 || notes.size() > maxReleaseNotes)
            return fail(QStringLiteral("the notes %1 must be UTF-8 of at most %2 characters")
                            .arg(notesPath)
                            .arg(maxReleaseNotes));
    }
    // Case is ignored, so NOTES.MD is Markdown too. Without --notes this is false and the notes
    // are empty.
    const bool markdown = notesPath.endsWith(QLatin1String(".md"), Qt::CaseInsensitive);
    return publish(root, message, output, excludes, encoding, removing, rollout, version, notes,
                   markdown);
}
