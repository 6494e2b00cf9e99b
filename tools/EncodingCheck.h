#pragma once

#include "update/UpdateEntry.h"

#include <QString>
#include <QStringList>

// Checks the encoded forms a manifest lists for entry, fetched from filesBase (a directory, or
// the http(s) URL clients use as WebPath; for a directory, those below updater-encodings/ from
// encodingsDir where given, the folder the tool wrote them to): each must have its listed size
// and sha256; a
// compressed copy must decode to the file's size and digests, and so must a patch whose base is
// the installed file at localPath (a patch for another base is checked as bytes only). Returns
// one line per problem, "path: form: why".
QStringList checkEncodings(const UpdateEntry &entry, const QString &filesBase,
                           const QString &encodingsDir, const QString &localPath);
