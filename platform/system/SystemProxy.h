#pragma once

// The proxy the user's system settings name, free of Qt so that the Windows build of this layer
// compiles on its own.

#include <string>

namespace os {

// As Windows keeps them for the current user (WinHttpGetIEProxyConfigForCurrentUser): a fixed
// proxy ("host:port", or per scheme "http=host:port;https=host:port"), the names that bypass it
// (";"-separated, "<local>" and "*.corp" among them), a configuration script's URL and whether
// automatic detection is asked for. In UTF-8; all empty elsewhere, where the environment's
// variables are the only source.
struct SystemProxySettings {
    std::string proxy;
    std::string bypass;
    std::string autoConfigUrl;
    bool autoDetect = false;
};

SystemProxySettings systemProxySettings();

} // namespace os
