#pragma once

#include "Removals.h"
#include "update/UpdateEntry.h"

#include "update/base/FileDigest.h"
#include "update/manifest/Manifest.h"

#include <QByteArray>
#include <QMap>
#include <QString>

// Returns the manifest document for the given files (relative path -> md5, sha256 and size, and
// the permission bits where modes has them), in the map's order, each with a <zstd> or <patch>
// child per encoded form where forms has them, and an <info MSG> child when message is not
// empty: UTF-8 with an XML declaration, escaped by the XML library. The same input always gives
// the same bytes. Readers that know no encodings ignore the children. The removals follow the
// files as <remove> elements, in their given order; readers that know none ignore them. A
// rollout that is set follows as a <rollout> element (older readers ignore it and offer the
// release to every installation at once), a version as a <release version> element and notes as a
// <notes> element (format="markdown" for Markdown), which older readers ignore too.
QByteArray manifestDocument(const QMap<QString, FileDigests> &files,
                            const QMap<QString, int> &modes, const QString &message,
                            const QMap<QString, QList<EncodedForm>> &forms = {},
                            const QList<Removal> &removals = {},
                            const ManifestRollout &rollout = {}, const QString &version = {},
                            const QString &notes = {}, bool notesMarkdown = false);
