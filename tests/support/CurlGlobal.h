#pragma once

#include <curl/curl.h>

// libcurl's process-wide state for the whole run of a test program, as the updater's start-up
// sets it up for its own: a member of the test object, made before the first test and released
// after the last.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal &) = delete;
    CurlGlobal &operator=(const CurlGlobal &) = delete;
};
