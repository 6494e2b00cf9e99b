#pragma once

#include <QByteArray>
#include <QString>

// Makes an lzpatch (update/net/LzPatch.h) that turns base into target: bsdiff's search for the
// longest approximate matches over a suffix array of base (libdivsufsort's), then each of the
// three streams compressed as raw LZMA2 at preset 9e, its dictionary no larger than the stream
// or lzpatch::largestEncodedDictionary.
// The same inputs always give the same bytes. Empty on failure, with error saying why; base must
// not be empty.
QByteArray makeLzPatch(const QByteArray &base, const QByteArray &target, QString &error);

// What making a patch of a target of this size from a base of that size takes at its peak, about:
// both files, the suffix array and the streams before and after compression.
qint64 lzPatchMemory(qint64 baseSize, qint64 targetSize);
