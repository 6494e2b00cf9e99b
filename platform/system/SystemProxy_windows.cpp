/*
 * Queries WinHTTP for the current user's proxy settings and turns each wide string into UTF-8
 * before releasing the system's copy. A failed query returns the same empty settings as a user who
 * has none.
 */
#include "platform/system/SystemProxy.h"

#include <windows.h>
#include <winhttp.h>

namespace os {
namespace {

std::string utf8(const wchar_t *text)
{
    if (!text || !*text)
        return std::string();
    // The size counts the closing null: "a:80" gives 5, so the string holds 4 characters. A failed
    // conversion gives 0 and an empty string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size - 1 : 0), '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

} // namespace

SystemProxySettings systemProxySettings()
{
    SystemProxySettings settings;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return settings;
    settings.autoDetect = config.fAutoDetect != FALSE;
    settings.autoConfigUrl = utf8(config.lpszAutoConfigUrl);
    settings.proxy = utf8(config.lpszProxy);
    settings.bypass = utf8(config.lpszProxyBypass);
    // The caller owns these strings and must free them with GlobalFree; a setting that is not
    // there is null.
    for (wchar_t *owned : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
        if (owned)
            GlobalFree(owned);
    }
    return settings;
}

} // namespace os
