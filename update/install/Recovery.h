#pragma once

#include "update/base/Installation.h"
#include "update/base/Result.h"
#include <QString>

// What the updater does first at each start, under the installation lock: finish a pass of the
// installation that a kill or a power cut ended early, from its journal.

// Carries a pass of the installation that ended early to a whole installation: forward when its
// commit had begun, else back to the old files; then removes its leftovers, but the files a pass
// that installed nothing kept for the next one (see KeptFiles.h). With no journal there
// is nothing to do, and nothing is scanned. Fails, saying why for the person who reads the
// diagnostics, when the installation cannot be made whole.
Result<> recoverInstallation(const Installation &installation);
