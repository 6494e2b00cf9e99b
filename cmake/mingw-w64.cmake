# Cross-compiles for Windows with Debian's mingw-w64 (posix threads). The per-architecture
# toolchain files set MINGW_ARCH (i686 or x86_64) and include this one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${MINGW_ARCH})
set(CMAKE_C_COMPILER ${MINGW_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_ARCH}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The Windows SDK that scripts/windows-sdk builds (its Qt and its other libraries, ";"-separated),
# searched like the toolchain's own folder.
if(DEFINED ENV{UPDATER_WINDOWS_SDK})
    list(APPEND CMAKE_FIND_ROOT_PATH $ENV{UPDATER_WINDOWS_SDK})
endif()
