#include "platform/system/WindowSystem.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace os {
namespace {

bool x11Answers(const std::string &display)
{
    xcb_connection_t *connection =
        xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    // Even a failed connection is an object to free.
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

bool waylandAnswers()
{
    const char *name = std::getenv("WAYLAND_DISPLAY");
    std::string path = name && *name ? name : "wayland-0";
    if (path[0] != '/') {
        const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime)
            return false;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answers =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return answers;
}

} // namespace

bool windowSystemReachable(const std::string &platforms, const std::string &display)
{
    const std::string choice = platforms.empty() ? "xcb" : platforms;
    size_t from = 0;
    while (from <= choice.size()) {
        const size_t end = std::min(choice.find(';', from), choice.size());
        // A plugin name may carry options after a colon ("xcb:...").
        const std::string entry = choice.substr(from, end - from);
        const std::string plugin = entry.substr(0, entry.find(':'));
        if (plugin == "xcb"                   ? x11Answers(display)
            : plugin.rfind("wayland", 0) == 0 ? waylandAnswers()
                                              : !plugin.empty())
            return true;
        from = end + 1;
    }
    return false;
}

} // namespace os
