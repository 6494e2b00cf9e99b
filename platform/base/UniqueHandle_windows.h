#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace os {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};

// Owns a Windows handle. Hold only valid handles: CreateFileW's INVALID_HANDLE_VALUE is not null
// and would be closed.
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

} // namespace os
