#pragma once

#include <QString>

// The permission bits a file gets when a pass installs it, so that programs arrive runnable and
// nothing else does.
//   listedMode  the manifest's mode for the entry, -1 when it lists none
//   stagedPath  the verified staged file: created by a plain create, it carries the umask
//   targetPath  what the file replaces, if anything
//   isHost      the file is the host program that is restarted afterwards
// The manifest's bits (masked to 0777) win; else a replaced regular file keeps its bits; else a
// file that begins with an ELF header or "#!" is executable wherever it is readable. The host is
// always executable by its owner. -1 when the staged file has its bits already, and where the
// system has no permission bits.
int installMode(int listedMode, const QString &stagedPath, const QString &targetPath, bool isHost);
