#include "platform/FolderNames.h"

#include <windows.h>

namespace os {

Status folderNames(const NativeString &path, std::vector<NativeString> &out)
{
    out.clear();
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return Status::lastFailure();
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..")
            out.push_back(name);
    } while (FindNextFileW(search, &entry));
    const DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? Status() : Status::failed(int(error));
}

} // namespace os
