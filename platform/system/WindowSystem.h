#pragma once

// Whether the window system the toolkit is about to use answers, asked before the toolkit exists:
// Qt's X11 plugin aborts the whole process when it cannot connect, before the updater could say
// why. Free of Qt, so that the Windows build of this layer compiles on its own.

#include <string>

namespace os {

// platforms: the toolkit's choice as the -platform option or QT_QPA_PLATFORM gives it, alternatives
// separated by ";" (empty: the X11 plugin, the toolkit's default here); display: the -display
// option, empty for the environment's DISPLAY. True when one of them can connect: for X11 a
// connection to the display is opened and closed, for Wayland its socket answers; platforms that
// need no server (offscreen, minimal, ...) and every platform on Windows always can.
bool windowSystemReachable(const std::string &platforms, const std::string &display);

// Whether the X11 display (empty: the environment's DISPLAY) has a compositing manager, which
// draws a window's translucent parts as translucent; without one they are black. True where that
// cannot be asked (no connection) and on Windows, whose desktop always composes.
bool x11Composites(const std::string &display);

} // namespace os
