#include "platform/ParentConsole.h"

namespace os {

void useParentConsole() {}

} // namespace os
