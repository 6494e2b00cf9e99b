#pragma once

#include <QString>

class QFile;

// File-system primitives that Qt does not offer with the needed guarantees.

// True when anything stands at path, a link to nothing included (which QFileInfo::exists misses).
bool entryExists(const QString &path);

// Moves source over target in one step, replacing an existing target file; target never goes
// missing in between. False when the move failed (a directory at target, another file system).
bool replaceFile(const QString &source, const QString &target);

// Writes a directory's entries (the names its renames and removals changed) through to the
// device; false when the device reports an error.
bool flushDirectory(const QString &dirPath);

// Writes the open file's data through to the device; false when the device reports an error.
bool flushToDisk(QFile &file);

// Asks the system to start writing the given range of the open file to the device now, without
// waiting, so a later flushToDisk finds little left to do. Does nothing where there is no such
// call.
void startWriteback(QFile &file, qint64 offset, qint64 length);
