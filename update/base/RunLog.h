#pragma once

#include <QString>
#include <QStringList>

// The log of every run, for support afterwards: updater.log in the user's state folder
// ($XDG_STATE_HOME/updater, else ~/.local/state/updater; %LOCALAPPDATA%\updater on Windows). A
// run appends its first line (the time, the version, the process id and its arguments, URLs
// without their credentials and queries), each diagnostic line with its time, and one line with
// its outcome. Past 1 MiB the log is renamed to updater.log.1 and a new one begun. Logging never
// fails or slows a run: a log that cannot be written is skipped.

// The folder the log goes in (dir empty: the user's state folder), and opens it with the run's
// first line. arguments: as the program received them, its name first.
void openRunLog(const QStringList &arguments, const QString &dir = QString());

// Appends a line with its time; does nothing when no log is open.
void logLine(const QString &text);

// How a run ended. word is what a host reads, one of up-to-date, declined, rolling-out,
// installed, failed, interrupted; detail says more (a count, the failed step), or nothing; logged
// is the log's phrase ("up to date", "installed 3 files", "failed (the check)").
struct RunOutcome {
    QString word;
    QString detail;
    QString logged;
};

// The run's last lines: "updater: outcome: WORD[: detail]" on standard error, for the host that
// reads it, and "outcome: " and the logged phrase in the log.
void endRunWith(const RunOutcome &outcome);

// Where the log of dir (empty: the user's state folder) is.
QString runLogPath(const QString &dir = QString());

// An argument as the log writes it: a URL value (WebXmlPath, WebPath) without any user:password@
// and query, which may carry a token; anything else as it is.
QString loggableArgument(const QString &argument);
