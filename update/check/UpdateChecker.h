#pragma once

#include "update/UpdateEntry.h"
#include "update/base/Result.h"
#include "update/manifest/ManifestEntries.h"
#include "update/plan/UpdatePlan.h"
#include "update/trust/Signature.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class CheckCache;
class Installation;
struct ManifestReading;

// What a look at the installation found for a manifest's entries.
struct StaleFiles {
    QVector<PlannedFile> files;    // missing, unreadable or differing, in path order
    QVector<PlannedFile> removals; // an earlier release's files still there, in path order
    QStringList notes;             // entries set aside and why, for the diagnostic lines
};

// The manifest's entries whose local file is missing, cannot be read, or differs from the listed
// MD5, in path order. Anything but a regular file at a listed path (a directory, a FIFO) counts as
// stale and is never opened; an entry a link on its way leads out of the installation is set
// aside with a note. With a cache, a file it can vouch for is not read, and each file that is read
// is recorded in it. The manifest's removals that are pending come with them (pendingRemovals;
// hostPath, the host's local path, is never removed).
StaleFiles staleFiles(const ManifestReading &manifest, const Installation &installation,
                      CheckCache *cache = nullptr, const QString &hostPath = QString());

// Decides which files of an installation need an update. Construct, call check once,
// then read the plan (or updateList and message). The check prints nothing: what it set aside
// or could not keep is in notes(), and why it failed in failure(), for the caller to tell.
//
// With trusted keys, a manifest is read only once its signature (fetched from signatureUrl)
// verifies with one of them and its signing time is not older than the installation's rollback
// floor for the URL (RollbackFloor; legacyTimestampsPath is the per-user file of earlier updaters,
// empty: the user's own); every entry must then list its SHA-256. The signing time is recorded
// once every check has passed.
//
// What the check verified goes into the installation's CheckCache (in cacheDir, empty: the user's
// cache folder, which also holds the per-installation floor store), so that the next check reads
// only files that changed.
class UpdateChecker {
public:
    UpdateChecker(const QString &manifestUrl, const QString &installDir,
                  const QList<PublicKey> &trustedKeys = {},
                  const QString &legacyTimestampsPath = QString(),
                  const QString &cacheDir = QString());
    // The same for the run's installation, opened once.
    UpdateChecker(const QString &manifestUrl, std::shared_ptr<const Installation> installation,
                  const QList<PublicKey> &trustedKeys = {},
                  const QString &legacyTimestampsPath = QString(),
                  const QString &cacheDir = QString());

    // With trusted keys, refuses a signature whose trusted comment lacks the word "app:ID"; empty
    // (the default): no such binding. Call before check.
    void setRequiredAppId(const QByteArray &id) { m_appId = id; }
    // With keys: refuse a signature whose trusted comment names no expiry.
    void setRequireExpiry(bool required) { m_requireExpiry = required; }
    // The host's name in the installation (ReStart), which no removal takes. Call before
    // check.
    void setHostName(const QString &reStart) { m_hostName = reStart; }

    // Succeeds when the manifest was fetched and read and named at least one valid file, whether
    // or not any of them needs an update; else the problem is one English sentence naming the URL
    // where one is involved.
    Result<> check();
    // Whether the manifest's release is held back from this installation for now: rolling out and
    // its turn not come, or held back from every one; the plan is then empty.
    bool heldBack() const { return m_heldBack; }
    // What the check set aside or could not do without failing, a line each.
    QStringList notes() const { return m_notes; }

    // What a pass is to do: the installation and the files that are missing, unreadable or
    // differ, in UTF-16 code-unit order of their paths (where from and the host are the caller's
    // to fill in).
    const UpdatePlan &plan() const { return m_plan; }
    UpdateList updateList() const { return m_plan.updateList(); }
    // The manifest message, empty when it has none.
    QString message() const { return m_plan.message; }

private:
    QString m_manifestUrl;
    QList<PublicKey> m_trustedKeys;
    QString m_timestampsPath;
    QString m_cacheDir;
    QByteArray m_appId;
    bool m_requireExpiry = false;
    QString m_hostName;
    UpdatePlan m_plan;
    QStringList m_notes;
    bool m_heldBack = false;
    // The last check's manifest entries, let go with the checker: the plan holds most of their
    // strings, and letting go of a large release's took a few milliseconds on the way to its
    // window.
    ManifestEntries m_listed;
};
