#pragma once

#include "platform/files/FileStamp.h"
#include "update/UpdateEntry.h"
#include "update/manifest/Manifest.h"

#include <QByteArray>
#include <QList>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>
#include <QVector>

#include <memory>

class Installation;

// What a pass is to do, as the check found it, handed whole to the window and the worker: the
// installation, where the files come from, the host, and each file to fetch with what the
// manifest says of it and what the check found of its installed copy. Nothing in it is worked out
// again by the pass but what the file system may have changed since (links, the bytes at a
// target).
struct PlannedFile {
    enum Kind {
        Fetch,  // fetched, checked and installed over its target
        Remove, // an earlier release's file, with its bytes, that this one takes back
    };
    Kind kind = Fetch;
    UpdateEntry entry;   // what the manifest says; for a removal its path and the bytes matched
    QString relative;    // where it is installed, relative to the installation, "/"-separated (the
                         // journal's)
    QByteArray localMd5; // the installed file's MD5, 16 bytes; empty where none could be read
    qint64 localSize = -1; // the installed file's size, where its MD5 was read
    bool host = false;     // the host program: installed executable by its owner
    QString refused;       // for a list that did not come from a check: why the entry cannot be
                           // fetched (a path out of the installation, a name of the updater's own)
    // A removal's: every set of bytes the manifest allows to go there, and the stamp of the file
    // whose digest matched one, which it must still have when it is taken. Held apart: the files
    // to fetch, nearly all of a large plan, carry a null pointer for it, not 64 bytes.
    struct Removable : QSharedData {
        QList<RemovedBytes> bytes;
        os::FileStamp stamp;
    };
    QSharedDataPointer<Removable> removable; // null but for a removal

    qint64 kept = 0; // the bytes of the whole file a stopped pass kept for it (KeptFiles.h)

    // The smaller forms worth trying, smallest first (the manifest's order among equals): the
    // copies, and the patches from exactly the installed bytes (never from an empty file); the
    // whole file comes after them.
    QList<EncodedForm> formsWorthTrying() const;
    // The bytes its first choice fetches: that form's, or the whole file's (-1: not listed); with
    // held bytes of it kept, the rest of the whole file.
    qint64 bytesToFetch() const { return bytesToFetch(kept); }
    qint64 bytesToFetch(qint64 held) const;

    // Where it is installed, as a person reads it: the installation's path, "/" and relative.
    // Worked out when asked, not held: a plan of 200,000 files held a path of each, 35 MiB in a
    // deep folder, built while the person waited for the window.
    QString localPathIn(const Installation &installation) const;
};

struct UpdatePlan {
    std::shared_ptr<const Installation> installation;
    QString webPath;
    QString hostPath;           // the host's local path in the installation; empty for none
    QString cacheDir;           // the check cache's folder; empty: the user's cache folder
    QString message;            // the manifest's, shown in place of the question when not empty
    QString version;            // the release's, as the manifest names it; empty when it does not
    QByteArray manifestSha256;  // of the manifest's bytes, 32 bytes: what a skip remembers
    QString notes;              // the release's notes, empty for none
    bool notesMarkdown = false; // in Markdown, else plain text
    QVector<PlannedFile> files; // to fetch, in UTF-16 code-unit order of their paths
    QVector<PlannedFile> removals; // to remove, in the same order

    bool isEmpty() const { return files.isEmpty() && removals.isEmpty(); }
    // The bytes the pass will fetch as far as the forms first chosen tell (a fallback changes
    // them); -1 when a file's size is not listed.
    qint64 bytesToFetch() const;
    // The entries, in the plan's order: what the window lists.
    UpdateList updateList() const;
};

// A plan for a list that did not come from a check (a caller that hands the window or the worker
// a plain list of entries): the local paths resolved by the path rule, entries that break it
// marked refused, no local digest.
// reStart: the host's name in the installation, empty for none.
UpdatePlan planFor(const UpdateList &files, const QString &webPath, const QString &outPath,
                   const QString &reStart = QString());

// The host's local path in an installation at installDir, by the path rule; empty for no name.
QString hostPathFor(const QString &installDir, const QString &reStart);
// Names the plan's host (reStart, its name in the installation; empty for none): its path, and
// the flag of the file of the plan that installs it. The one place either is worked out.
void setHost(UpdatePlan &plan, const QString &reStart);

// The plan's file for entry in an installation at installDir (its place by the path rule).
PlannedFile plannedFile(const UpdateEntry &entry, const QString &installDir);
