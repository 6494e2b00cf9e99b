#pragma once

#include <QString>

// Returns the MD5 of the file's bytes as 32 upper-case hex digits, or empty text when the file
// cannot be opened. A read error ends the hash early; the digest then covers what was read.
QString fileMd5(const QString &filePath);
