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

// Runs one pass over the list; childSetup runs in the child before it starts; options go before
// the runner's arguments (such as --stall-seconds N).
ProgramRun runChildPass(const QString &webPath, const QString &outPath, const QString &list,
                        const std::function<void()> &childSetup = {},
                        const QStringList &options = {});

// The same pass under strace, with the given strace options before the program.
ProgramRun tracedChildPass(const QStringList &straceOptions, const QString &webPath,
                           const QString &outPath, const QString &list);

// The check of the manifest at manifestUrl, then a pass over what it found stale, with every
// attribute and encoded form the manifest gives; under strace with the given options.
ProgramRun tracedCheckAndPass(const QStringList &straceOptions, const QString &manifestUrl,
                              const QString &webPath, const QString &outPath);

// The same without strace, the host (NAME in outPath, empty for none) ended and never removed.
ProgramRun checkAndPass(const QString &manifestUrl, const QString &webPath, const QString &outPath,
                        const QString &host = QString());

// The most calls of one class of system calls (comma-separated names) any one thread made, as
// strace -f -o TRACE wrote them: the steps a fault table ends the pass at, one by one.
int callsPerThread(const QString &trace, const QString &calls);

// strace's options that trace the class of calls and inject the fault (as "signal=KILL:when=3").
QStringList straceOptions(const QString &calls, const QString &inject);

// Only what the updater does first at each start: finish a pass that was ended early.
ProgramRun recoverInstallationOf(const QString &outPath);
