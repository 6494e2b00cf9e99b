/*
 * Runs the updater as a child process and waits for it, passing its error output through.
 */
#include "UpdaterProcess.h"

int runUpdater(const QStringList &arguments, const QString &workingDir, int timeoutMs)
{
    QProcess process;
    process.setProgram(QStringLiteral(UPDATER_BINARY));
    process.setArguments(arguments);
    process.setWorkingDirectory(workingDir);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Collects the killed child before process is destroyed.
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}
