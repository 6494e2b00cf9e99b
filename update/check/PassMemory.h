#pragma once

#include "update/plan/InstalledFile.h"
#include "update/plan/UpdatePlan.h"

#include <vector>

// What the next check knows of a pass that installed: the files it installed, whose stamps vouch
// for their bytes (so they are not read again), and the release's version, shown beside the
// next one's. Kept in the check cache's folder the plan names; a folder that cannot be written
// only costs the next check a read of those files.
void rememberInstalled(const UpdatePlan &plan, const std::vector<InstalledFile> &files);
