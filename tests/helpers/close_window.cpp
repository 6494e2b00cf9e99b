// close_window NAME: asks every top-level window titled NAME to close the way a window manager
// does for Alt+F4 or a logout, with a WM_DELETE_WINDOW client message (xdotool's windowclose
// destroys the window instead, which no application sees coming). Exit 0 when one was asked.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <memory>

namespace {

struct DisplayCloser {
    void operator()(Display *display) const { XCloseDisplay(display); }
};

bool titled(Display *display, Window window, const char *name)
{
    char *title = nullptr;
    if (!XFetchName(display, window, &title) || !title)
        return false;
    const bool same = std::strcmp(title, name) == 0;
    XFree(title);
    return same;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display)
        return 2;
    Window root = 0, parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), DefaultRootWindow(display.get()), &root, &parent, &children,
                    &count))
        return 2;
    const Atom protocols = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display.get(), "WM_DELETE_WINDOW", False);
    int asked = 0;
    for (unsigned int i = 0; i < count; ++i) {
        if (!titled(display.get(), children[i], argv[1]))
            continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display.get(), children[i], False, NoEventMask, &event);
        ++asked;
    }
    if (children)
        XFree(children);
    XFlush(display.get());
    return asked > 0 ? 0 : 1;
}
