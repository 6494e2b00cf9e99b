#pragma once

#include <QString>

// What the updater does first at each start, under the installation lock: finish a pass of the
// installation that a kill or a power cut ended early, from its journal.

// What recoverInstallation found; converts to true when the installation is whole.
struct Recovery {
    bool whole = true;
    QString problem; // why it is not whole, for the person who reads the diagnostics
    explicit operator bool() const { return whole; }
};

// Carries a pass of installDir that ended early to a whole installation: forward when its commit
// had begun, else back to the old files; then removes its leftovers. With no journal there is
// nothing to do, and nothing is scanned.
Recovery recoverInstallation(const QString &installDir);
