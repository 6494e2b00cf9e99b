#include "platform/system/ParentConsole.h"

namespace os {

void useParentConsole() {}

} // namespace os
