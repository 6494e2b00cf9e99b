/*
 * Works out a file's permission bits from its arguments alone, touching no file: one source is
 * chosen, then execute bits are added.
 */
#include "update/install/InstallMode.h"

int installMode(int listedMode, int replacedMode, int plainMode, bool program, bool isHost)
{
    if (plainMode < 0)
        return -1;
    int mode = 0;
    if (listedMode >= 0) {
        // Drops setuid, setgid and sticky: 04755 becomes 0755.
        mode = listedMode & 0777;
    } else if (replacedMode >= 0) {
        mode = replacedMode & 0777;
    } else {
        mode = plainMode & 0777;
        if (program)
            mode |= (mode & 0444) >> 2; // x wherever r: 0644 under umask 022 becomes 0755
    }
    // Applied last, so it overrides even a listed mode: 0644 becomes 0744.
    if (isHost)
        mode |= 0100;
    return mode;
}
