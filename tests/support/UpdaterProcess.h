#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Runs the real updater binary with the given arguments and working directory, under the test's
// environment (UTF-8 locale, offscreen platform unless the caller's environment says otherwise).
// Returns its exit code, or -1 when it crashed or did not end within timeoutMs.
int runUpdater(const QStringList &arguments, const QString &workingDir, int timeoutMs = 30000);
