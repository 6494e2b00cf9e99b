#pragma once

#include <QString>

// File-system primitives that Qt does not offer with the needed guarantees.

// Moves source over target in one step, replacing an existing target file; target never goes
// missing in between. False when the move failed (a directory at target, another file system).
bool replaceFile(const QString &source, const QString &target);

// Creates newPath as a second name of the existing file; false when the file system refuses.
bool hardLink(const QString &existing, const QString &newPath);
