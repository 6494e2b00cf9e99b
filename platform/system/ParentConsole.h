#pragma once

// Where a line for the person at a terminal goes. Free of Qt, so that the Windows build of this
// layer compiles on its own.

namespace os {

// On Windows the updater is a GUI program with no console of its own: this attaches it to the
// console of the program that started it, when there is one, and points standard output and error
// there. Elsewhere they already are where the caller's terminal is; nothing happens.
void useParentConsole();

} // namespace os
