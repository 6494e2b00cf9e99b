#pragma once

#include <QByteArrayList>
#include <QString>

#include <sys/types.h>

// Real processes for the process-control tests.

// A per-run token, so names of test programs never match anything else on the machine.
QString uniqueToken();

// Copies the probe program (a compiled binary, so its process bears the copy's name) to path,
// executable. Optionally appends bytes, which keep it runnable but change its digest.
void copyProbe(const QString &path, const QByteArray &tail = QByteArray());

// Starts the program at path with the given PROBE_MODE (empty: sleep) and returns its pid, once
// its process runs runs (the program itself when empty; a script's, the program it execs). more:
// further environment entries ("PROBE_MAP=...").
pid_t startProcess(const QString &path, const QByteArray &mode = QByteArray(),
                   const QByteArray &out = QByteArray(), const QByteArrayList &more = {},
                   const QString &runs = QString());

// The same for a mode that writes "ready" to out once it is set up (saves, stays, maps), returned
// only then; -1, with the process ended, when it never says so.
pid_t startReadyProcess(const QString &path, const QByteArray &mode, const QString &out,
                        const QByteArrayList &more = {}, const QString &runs = QString());

// The same, run as the user uid (its group too, no others), through setpriv.
pid_t startProcessAs(const QString &uid, const QString &path);

// Waits up to timeoutMs for the child to end; true when SIGKILL ended it, which nothing can catch.
bool endedBySigkill(pid_t pid, int timeoutMs = 5000);
// The same for SIGTERM: the child was asked to end, as a pass asks its host, and did (a probe
// that does not handle it ends by it).
bool endedOnRequest(pid_t pid, int timeoutMs = 5000);
// True when the child is still running (not ended, not a zombie).
bool isRunning(pid_t pid);
// Ends and reaps the child if it still runs.
void stopProcess(pid_t pid);

// Pids of running processes whose executable is the file at path.
QList<pid_t> processesOf(const QString &path);

// How long starting a program takes on this machine right now, from the call to its process being
// seen, measured by starting a copy of the probe: the yardstick of a wait that proves that no
// program was started, or nothing else happened, while the machine is as busy as it is.
qint64 programStartMs();
