#include "platform/files/MappingGuard.h"

namespace os {

bool touchGuarded(const void *, std::size_t, void (*touch)(void *context), void *context)
{
    touch(context);
    return true;
}

} // namespace os
