#pragma once

#include <string>

namespace os {

// Text as the system's own calls take it, free of Qt.
#ifdef _WIN32
using NativeString = std::wstring; // UTF-16, as the system's wide functions take it
#else
using NativeString = std::string; // bytes, as the kernel stores names
#endif

} // namespace os
