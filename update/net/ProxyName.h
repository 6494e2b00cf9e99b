#pragma once

#include <QString>

// The proxy a transfer goes through, as libcurl chooses it from the environment (http_proxy;
// https_proxy or HTTPS_PROXY, and so on for other schemes; else all_proxy or ALL_PROXY; none for
// a host that no_proxy or NO_PROXY names), with any user:password@ taken out, so it can be
// printed. Empty when the transfer goes direct.
QString proxyFor(const QString &url);

// " (through the proxy PROXY)" for a failure's line, or empty text when there is none.
QString throughProxy(const QString &url);
