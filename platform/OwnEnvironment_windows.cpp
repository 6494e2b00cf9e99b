/*
 * Ignores both arguments, so the process's environment stays as it was.
 */
#include "platform/OwnEnvironment.h"

namespace os {

void setForOwnProcess(const char *, const char *) {}

} // namespace os
