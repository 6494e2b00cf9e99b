#pragma once

// The one reporting helper of the Windows test programs: a PASS or FAIL line per check, and the
// count of failures for the exit code.
#include <cstdio>

inline int &failures()
{
    static int count = 0;
    return count;
}

inline void check(bool ok, const char *what)
{
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
    if (!ok)
        ++failures();
}

inline int finish()
{
    std::printf("%d failed\n", failures());
    return failures() == 0 ? 0 : 1;
}
