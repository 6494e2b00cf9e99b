/*
 * Probes window systems with short-lived connections: a full xcb connection for X11, a bare
 * connect to the socket for Wayland. The platform choices are tried in order until one succeeds,
 * and a plugin of any other name passes without a probe. The compositor check opens an X11
 * connection of its own. Nothing is kept between calls, so an answer holds only for the moment it
 * was given.
 */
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
    // Given null, xcb reads DISPLAY itself.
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
    // An absolute name is used as it is; another is looked up in the runtime directory, so
    // "wayland-1" with /run/user/1000 becomes /run/user/1000/wayland-1.
    if (path[0] != '/') {
        const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime)
            return false;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    // The closing null must fit too, so a path exactly as long as the array is refused; the copy
    // below takes size + 1 bytes.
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

// A compositing manager owns the selection _NET_WM_CM_Sn of the screen it composes.
bool x11Composites(const std::string &display)
{
    int screen = 0;
    xcb_connection_t *connection =
        xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
    // Turns false only when the server replies that the selection has no owner; a failed
    // connection or a missing reply leaves it true.
    bool composites = true;
    if (xcb_connection_has_error(connection) == 0) {
        // xcb_connect has set screen to the display's preferred one, so screen 0 asks for
        // _NET_WM_CM_S0.
        const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.c_str()),
            nullptr);
        if (atom) {
            xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
                connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
            if (owner)
                composites = owner->owner != XCB_NONE;
            // Replies are allocated for the caller to free; a null owner is harmless here.
            std::free(owner);
            std::free(atom);
        }
    }
    xcb_disconnect(connection);
    return composites;
}

bool windowSystemReachable(const std::string &platforms, const std::string &display)
{
    const std::string choice = platforms.empty() ? "xcb" : platforms;
    size_t from = 0;
    // For "wayland;xcb" the entries start at 0 and 8; from then becomes 12, past the size of 11,
    // and the loop ends. An empty entry, as in "xcb;", matches nothing.
    while (from <= choice.size()) {
        const size_t end = std::min(choice.find(';', from), choice.size());
        // A plugin name may carry options after a colon ("xcb:...").
        const std::string entry = choice.substr(from, end - from);
        const std::string plugin = entry.substr(0, entry.find(':'));
        // The prefix test also takes names such as "wayland-egl".
        if (plugin == "xcb"                   ? x11Answers(display)
            : plugin.rfind("wayland", 0) == 0 ? waylandAnswers()
                                              : !plugin.empty())
            return true;
        from = end + 1;
    }
    return false;
}

} // namespace os
