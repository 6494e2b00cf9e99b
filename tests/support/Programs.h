#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

// Real programs started by the tests: the updater, the publisher tool, helpers, X clients.

struct ProgramRun {
    int exitCode = -1; // -1 when the program crashed, was killed or did not end in time
    QByteArray out;
    QByteArray err;
};

struct ProgramOptions {
    ProgramOptions(const QString &dir = QString()) : workingDir(dir) {}

    QString workingDir; // empty: the test's own
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    int timeoutMs = 30000;            // then the program is killed
    std::function<void()> childSetup; // runs in the child between fork and exec
};

// Runs the program to its end with its output captured; its standard error is also echoed to the
// test's own, so a failing test shows what the program said.
ProgramRun runProgram(const QString &program, const QStringList &arguments,
                      const ProgramOptions &options = {});

// Options for a program run under strace: a minute, and no LeakSanitizer, which fails under ptrace.
ProgramOptions tracedOptions();

// The updater this build made, and the same program trusting the test keys "first" and "second".
QString updaterBinary();
QString keyedUpdaterBinary();
// The same keys, bound to the application "demo.app" (its signatures must name "app:demo.app").
QString appKeyedUpdaterBinary();
// The same keys, refusing a signature that names no expiry (expires:N).
QString expiryKeyedUpdaterBinary();
