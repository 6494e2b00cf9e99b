#include "update/net/EasyHandle.h"

#include "update/net/ProxyName.h"

EasyHandle newEasyHandle(const QString &url)
{
    EasyHandle handle(curl_easy_init());
    if (!handle)
        return handle;
    CURL *curl = handle.get();
    setRequestUrl(curl, url);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // A server may send us to another web address, never to a local file or another protocol.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Servers and proxies that refuse anonymous clients must see the same agent on every request.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
    // Time-outs must not raise SIGALRM: file transfers run on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return handle;
}

void setRequestUrl(CURL *handle, const QString &url)
{
    curl_easy_setopt(handle, CURLOPT_URL, url.toUtf8().constData());
    const ProxyChoice proxy = systemProxyFor(url);
    if (!proxy.set)
        return;
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.proxy.toUtf8().constData());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, proxy.noProxy.toUtf8().constData());
}
