#include "platform/process/OwnEnvironment.h"

namespace os {

void setForOwnProcess(const char *, const char *) {}

} // namespace os
