/*
 * Reports no proxy settings: every text empty, automatic detection off.
 */
#include "platform/SystemProxy.h"

namespace os {

SystemProxySettings systemProxySettings()
{
    return SystemProxySettings();
}

} // namespace os
