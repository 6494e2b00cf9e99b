#include "update/plan/RemovalMatch.h"

const RemovedBytes *matchingRemovedBytes(const QList<RemovedBytes> &sets, const QString &md5,
                                         const std::function<QString()> &sha256)
{
    QString read; // asked for once, and only when a set with this MD5 lists a SHA-256
    bool asked = false;
    for (const RemovedBytes &bytes : sets) {
        if (bytes.md5 != md5)
            continue;
        if (bytes.sha256.isEmpty())
            return &bytes;
        if (!asked) {
            read = sha256();
            asked = true;
        }
        if (!read.isEmpty() && bytes.sha256 == read)
            return &bytes;
    }
    return nullptr;
}
