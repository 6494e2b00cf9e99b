#pragma once

#include <curl/curl.h>

// libcurl's process-wide state, from before the first transfer to after the last, whichever way
// the scope that holds it ends. One per program run (or per test program), made before any thread
// that transfers starts: curl_global_init is not thread-safe with the libraries it sets up.
class CurlGlobal {
public:
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal &) = delete;
    CurlGlobal &operator=(const CurlGlobal &) = delete;
};
