#pragma once

#include "update/check/FileDigest.h"

#include <QByteArray>
#include <QMap>
#include <QString>

// Returns the manifest document for the given files (relative path -> md5, sha256 and size, and
// the permission bits where modes has them), in the map's order, with an <info MSG> child when
// message is not empty: UTF-8 with an XML declaration, escaped by the XML library. The same input
// always gives the same bytes.
QByteArray manifestDocument(const QMap<QString, FileDigests> &files,
                            const QMap<QString, int> &modes, const QString &message);
