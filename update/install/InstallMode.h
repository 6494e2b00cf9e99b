#pragma once

// The permission bits a file gets when a pass installs it, so that programs arrive runnable and
// nothing else does.
//   listedMode    the manifest's mode for the entry, -1 when it lists none
//   replacedMode  the bits of the regular file it replaces, -1 when there is none
//   plainMode     what a plain create would give a new file (0666 under the umask); -1 where the
//                 system has no permission bits
//   program       the file begins with an ELF header or "#!"
//   isHost        the file is the host program that is restarted afterwards
// The manifest's bits (masked to 0777) win; else a replaced regular file keeps its bits; else a
// program is executable wherever it is readable. The host is always executable by its owner.
// Returns the bits to give the file, or -1 where the system has none.
int installMode(int listedMode, int replacedMode, int plainMode, bool program, bool isHost);
