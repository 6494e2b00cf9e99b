#pragma once

namespace os {

// Gives the pages that freed memory leaves whole back to the system. Worth its millisecond after
// a large structure goes: what other threads allocate next comes from memory of their own, never
// from what the calling thread freed, so without it both count at once.
void returnFreedPages();

} // namespace os
