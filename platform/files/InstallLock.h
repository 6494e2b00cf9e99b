#pragma once

// Lets one updater at a time work on an installation directory, free of Qt so that the Windows
// build of this primitive compiles and runs on its own. The lock dies with its holder, crash
// included, and leaves no file behind: POSIX locks the directory itself with flock; Windows holds
// a file under a reserved name, unshared and deleted when its handle closes.

#include "platform/base/NativeString.h"
#include "platform/files/InstallFolder.h"

namespace os {

class InstallLock {
public:
    // Tries once, without waiting; held() says whether it got the directory. lockFileName is the
    // name of the file Windows holds in the directory.
    InstallLock(const NativeString &installDir, const NativeString &lockFileName);
    // The same for the installation's top, already held.
    InstallLock(const InstallFolder &top, const NativeString &lockFileName);
    ~InstallLock();
    InstallLock(const InstallLock &) = delete;
    InstallLock &operator=(const InstallLock &) = delete;

    bool held() const { return m_held; }

private:
#ifdef _WIN32
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
    bool m_held = false;
};

} // namespace os
