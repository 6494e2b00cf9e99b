/*
 * Returns settings with empty strings and autoDetect false, without asking the desktop.
 */
#include "platform/system/SystemProxy.h"

namespace os {

SystemProxySettings systemProxySettings()
{
    return SystemProxySettings();
}

} // namespace os
