#include "platform/system/EndSignal.h"

namespace os {

EndSignal::EndSignal(std::atomic<bool> &) {}

EndSignal::~EndSignal() = default;

} // namespace os
