#pragma once

#include <QString>

// Writes "updater: " and the text as one line on standard error, in one write, so lines from the
// two threads never interleave, for the host that redirects it or the person who started the
// updater by hand; and the same line into the run's log. A reader that has gone or stopped
// reading loses the line, never the run.
void reportProblem(const QString &text);

// The same line on standard error alone, for what the log words otherwise.
void tellStandardError(const QString &text);
