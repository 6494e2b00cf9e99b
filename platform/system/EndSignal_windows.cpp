#include "platform/system/EndSignal.h"

namespace os {

EndSignal::EndSignal(std::atomic<bool> &, void (*)(void *), void *) {}

EndSignal::~EndSignal() = default;

} // namespace os
