#pragma once

#include "Programs.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

// The worker's own runner (tests/helpers/pass_runner): one download pass of the real worker in a
// child process, as the window starts it after confirmation.

// Writes the list file the runner reads into dir: (path, md5) entries.
QString writePassList(const QString &dir, const QList<QPair<QString, QString>> &entries);

// Runs one pass; childSetup runs in the child before it starts.
ProgramRun runPass(const QString &webPath, const QString &outPath, const QString &list,
                   const std::function<void()> &childSetup = {});

// The same pass under strace, with the given strace options before the program.
ProgramRun tracedPass(const QStringList &straceOptions, const QString &webPath,
                      const QString &outPath, const QString &list);

// Only what the updater does first at each start: finish a pass that was ended early.
ProgramRun recoverInstallationOf(const QString &outPath);
