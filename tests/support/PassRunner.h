#pragma once

#include "Programs.h"
#include "update/UpdateEntry.h"

#include <QString>
#include <QStringList>

#include <functional>

// The worker's own runner (tests/helpers/pass_runner): one download pass of the real worker in a
// child process, as the window starts it after confirmation.

// Writes the list file the runner reads into dir: each entry's path, md5 and, where set, its
// sha256, size and mode (encoded forms are not carried: a pass with those starts from the check).
QString writePassList(const QString &dir, const UpdateList &entries);

// Runs one pass over the list; childSetup runs in the child before it starts.
ProgramRun runChildPass(const QString &webPath, const QString &outPath, const QString &list,
                        const std::function<void()> &childSetup = {});

// The same pass under strace, with the given strace options before the program.
ProgramRun tracedChildPass(const QStringList &straceOptions, const QString &webPath,
                           const QString &outPath, const QString &list);

// The check of the manifest at manifestUrl, then a pass over what it found stale, with every
// attribute and encoded form the manifest gives; under strace with the given options.
ProgramRun tracedCheckAndPass(const QStringList &straceOptions, const QString &manifestUrl,
                              const QString &webPath, const QString &outPath);

// Only what the updater does first at each start: finish a pass that was ended early.
ProgramRun recoverInstallationOf(const QString &outPath);
