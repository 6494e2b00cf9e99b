#pragma once

#include <QString>

#include <curl/curl.h>

#include <memory>

// The one set-up of a libcurl easy handle that every request of the updater shares, the
// manifest's fetch and a pass's transfers alike.

struct EasyHandleDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

// Every request names the updater with this User-Agent.
inline const char userAgent[] = "Qt-Updater/1.0 (libcurl)";

// A new handle for url: redirects followed to http and https only, the updater's user agent, no
// signals (transfers run on a worker thread too) and the proxy the system names for url where
// that applies. Null when libcurl cannot make one.
EasyHandle newEasyHandle(const QString &url);

// Points the handle at url, with the system's proxy for it, for the next request.
void setRequestUrl(CURL *handle, const QString &url);
