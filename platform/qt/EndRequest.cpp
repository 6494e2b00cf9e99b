#include "platform/qt/EndRequest.h"

namespace qtos {

// A write to the wake's descriptor is safe in a signal handler.
EndRequest::EndRequest(std::function<void()> requested)
    : m_wake(std::move(requested)),
      m_signal(
          m_ended, [](void *wake) { static_cast<ThreadWake *>(wake)->wake(); }, &m_wake)
{}

} // namespace qtos
