#pragma once

#include <QString>

// Which proxy a request goes through. libcurl reads the environment itself (http_proxy;
// https_proxy or HTTPS_PROXY, and so on for other schemes; else all_proxy or ALL_PROXY; none for
// a host that no_proxy or NO_PROXY names). Where none of those is set, a fixed proxy of the
// user's system settings (Windows' Internet Options) applies, set on each request.

// The proxy a transfer to url goes through, with any user:password@ taken out, so it can be
// printed. Empty when the transfer goes direct.
QString proxyFor(const QString &url);

// " (through the proxy PROXY)" for a failure's line, or empty text when there is none. Where the
// system asks for a configuration script or automatic detection instead, which the updater does
// not evaluate, the first call of a run says so on a line of its own.
QString throughProxy(const QString &url);

// What a fixed system proxy gives a request to url.
struct ProxyChoice {
    bool set = false; // false: the settings name no fixed proxy, and libcurl is left alone
    QString proxy;    // host:port; empty for a request that goes direct
    QString noProxy;  // the bypass list as libcurl's CURLOPT_NOPROXY takes it, for redirects
};
// proxySetting: "host:port", or per scheme "http=host:port;https=host:port" (a scheme without
// an entry goes direct); bypass: ";"-separated names, "<local>" for names without a dot,
// "*.corp" for a domain, other "*" patterns matched against the URL's own host.
ProxyChoice fixedProxyFor(const QString &url, const QString &proxySetting, const QString &bypass);

// The system's choice for url, or an unset choice where a proxy variable libcurl reads is set or
// the system names no fixed proxy.
ProxyChoice systemProxyFor(const QString &url);
