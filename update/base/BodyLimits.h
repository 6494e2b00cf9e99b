#pragma once

#include <QtGlobal>

// The most the updater holds in memory of the two bodies it reads whole, once decoded: a larger
// one is refused, not read. The check and the publisher's tool apply the same bounds.
constexpr qint64 manifestBodyLimit = 64 * 1024 * 1024;
constexpr qint64 signatureBodyLimit = 16 * 1024; // minisign's are about 300 bytes
