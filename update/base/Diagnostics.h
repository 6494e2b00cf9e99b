#pragma once

#include <QString>

// Writes "updater: " and the text as one line on standard error, in one write, so lines from the
// two threads never interleave. The updater's only log: for the host that redirects it, or the
// person who started the updater by hand.
void reportProblem(const QString &text);
