#include "update/check/ReleaseReading.h"

#include <algorithm>

ReleaseReading readRelease(QByteArray bytes, const QString &installDir, bool keyed,
                           const QString &source)
{
    ReleaseReading reading;
    reading.manifest = readManifest(std::move(bytes), installDir);
    for (const QString &path : reading.manifest.reservedPaths)
        reading.notes.append(path + QStringLiteral(" is ignored: the updater keeps that name for "
                                                   "its own files"));
    const auto &entries = reading.manifest.entries;
    if (!reading.manifest)
        reading.refusal = QStringLiteral("the manifest %1 is unusable: %2")
                              .arg(source, reading.manifest.problem());
    // A signature vouches for the digests; MD5 alone can be forged by collision.
    else if (keyed && !std::all_of(entries.cbegin(), entries.cend(),
                                   [](const UpdateEntry &e) { return !e.sha256.isEmpty(); }))
        reading.refusal = QStringLiteral("the manifest %1 is refused: a signed manifest must list "
                                         "a sha256 for every file")
                              .arg(source);
    // A signature vouches for what is removed as for what is installed.
    else if (keyed &&
             std::any_of(reading.manifest.removals.cbegin(), reading.manifest.removals.cend(),
                         [](const QList<RemovedBytes> &removal) {
                             return std::any_of(
                                 removal.cbegin(), removal.cend(),
                                 [](const RemovedBytes &bytes) { return bytes.sha256.isEmpty(); });
                         }))
        reading.refusal = QStringLiteral("the manifest %1 is refused: a signed manifest must list "
                                         "a sha256 for every removal")
                              .arg(source);
    // The listed size bounds what a mirror can send for a file; without it only the body's
    // byte limit would, far past any file.
    else if (keyed) {
        const auto unsized = std::find_if(entries.cbegin(), entries.cend(),
                                          [](const UpdateEntry &e) { return e.size < 0; });
        if (unsized != entries.cend())
            reading.refusal = QStringLiteral("the manifest %1 is refused: a signed manifest must "
                                             "list a size for every file (%2 has none)")
                                  .arg(source, unsized->path);
    }
    return reading;
}
