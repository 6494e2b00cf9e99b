#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include "update/UpdateEntry.h"
#include "update/manifest/ManifestEntries.h"

// Bytes an earlier release published at a path that this one takes back: a file there with
// exactly these bytes is removed. Digests in upper case; sha256 empty when not listed.
struct RemovedBytes {
    QString md5;
    QString sha256;
};

inline bool operator==(const RemovedBytes &a, const RemovedBytes &b)
{
    return a.md5 == b.md5 && a.sha256 == b.sha256;
}

// A staged rollout: before start no installation is offered the release, after start + hours
// every one is, and in between one whose cohort (its place, drawn once in [0, 1)) is below the
// share of the time gone by. A malformed element holds the release back from every installation.
struct ManifestRollout {
    enum State { None, Set, Malformed };
    State state = None;
    qint64 start = 0; // Unix seconds
    int hours = 0;
    QString fault; // for Malformed: what is wrong, in a sentence's words

    // Whether an installation of this cohort is offered the release at now (Unix seconds).
    bool admits(double cohort, qint64 now) const;
    // When an installation of this cohort is first offered it (Unix seconds).
    qint64 turnOf(double cohort) const;
};

// What a manifest says, read the way the updater reads it. Converts to true only when the document
// named at least one valid file.
// The most characters of release notes an updater shows: a page or two.
constexpr int maxReleaseNotes = 16384;

struct ManifestReading {
    enum Status {
        Ok,
        EmptyBody,       // no bytes at all
        NotXml,          // the parser reported anything but success, or found no element
        NoFilesElement,  // no top-level <files>
        NoValidFile,     // <files> without any usable <file>; message may still be set
        TooManyFiles,    // more <file> elements than maxManifestFiles
        TooManyRemovals, // more <remove> elements than maxManifestRemovals
        PathTooLong,     // a path of more than maxManifestPathBytes
        ControlInPath,   // a <file> or <remove> path with a C0, DEL or C1 character (refusedPath)
    };

    Status status = EmptyBody;
    // Manifest path as written -> its entry (the digests in upper case, the mode masked to 0777),
    // in UTF-16 code-unit order. Of two entries of one file (one path, or two spellings of it),
    // the later in the document stands.
    ManifestEntries entries;
    // Paths that name one of the updater's own files (the journal, a staged name): ignored.
    QStringList reservedPaths;
    // What <remove> elements take back: each path in its one form -> the bytes that may be
    // removed there, in UTF-16 code-unit order of the paths. An element with a malformed digest is
    // left out alone. (One that names a listed file is the check's to set aside.)
    QMap<QString, QList<RemovedBytes>> removals;
    // Removals of an empty file, which proves nothing about who made it: never done.
    QStringList emptyRemovals;
    // The last non-empty MSG of an <info> below <files>; empty when none or before <files>.
    QString message;
    // The release's own name, the version of a <release> below <files>: at most 64 characters, no
    // control character; empty when none or when it breaks those bounds.
    QString version;
    // The release notes, the text of the last <notes> below <files>: Markdown when its format is
    // "markdown", plain text otherwise; cut to maxReleaseNotes characters.
    QString notes;
    bool notesMarkdown = false;
    // The <rollout> element below <files>, if any.
    ManifestRollout rollout;
    // For ControlInPath: the path as written.
    QString refusedPath;

    explicit operator bool() const { return status == Ok; }
    bool foundFiles() const { return status == Ok || status == NoValidFile; }
    QString problem() const;
};

// Bounds on what one manifest may ask of the check, its memory and the window; past either the
// manifest is refused.
constexpr int maxManifestFiles = 200000;
// <remove> elements have a bound of their own, so that no manifest an older updater took is
// refused for them.
constexpr int maxManifestRemovals = 200000;
constexpr int maxManifestPathBytes = 4096; // of a path's UTF-8
// Encoded forms kept per file; later ones are ignored.
constexpr int maxEncodedForms = 8;

// The rollout element's text forms: the start as ISO 8601 in UTC ("2026-12-20T09:00:00Z"), the
// hours a whole number of 1 or more, at most maxRolloutHours. Empty fault when both are well
// formed.
constexpr int maxRolloutHours = 24 * 366 * 10;
ManifestRollout parseRollout(const QString &start, const QString &hours);
QString rolloutStartText(qint64 start);

// Reads manifest bytes (encoding detected by the parser) against the installation directory whose
// containment rule decides which paths are valid. Never throws; never touches the file system
// beyond resolving a relative installation directory. The bytes are parsed where they lie: bytes
// handed over (moved in) are not copied, shared ones are copied first.
ManifestReading readManifest(QByteArray bytes, const QString &installDir);
