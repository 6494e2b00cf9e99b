#pragma once

#include "platform/qt/ProcessControl.h"
#include "update/plan/UpdatePlan.h"

#include <vector>

// The processes a pass closes before it installs: those that run host, and (beyondTheHost) every
// other process of the user that runs or maps a file plan replaces or removes; the host's first.
// The calling process is never among them. None when the process list cannot be read.
std::vector<qtos::Holder> holdersOf(const UpdatePlan &plan, const qtos::Program &host,
                                    bool beyondTheHost);
