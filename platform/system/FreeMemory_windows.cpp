#include "platform/system/FreeMemory.h"

namespace os {

// The process heap is one for every thread: what one frees, the next that asks reuses.
void returnFreedPages() {}

} // namespace os
