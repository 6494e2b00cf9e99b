/*
 * Records each installed file and then the version, in two stores written independently: a failure
 * of one does not stop the other.
 */
#include "update/check/PassMemory.h"

#include "platform/files/FileStamp.h"
#include "update/check/CheckCache.h"
#include "update/check/InstalledVersion.h"

void rememberInstalled(const UpdatePlan &plan, const std::vector<InstalledFile> &files)
{
    const qint64 now = os::currentTimeNs();
    CheckCache cache(*plan.installation, plan.cacheDir);
    for (const InstalledFile &file : files)
        cache.record(file.manifestPath, file.stamp, file.md5, now);
    (void)cache.save();
    // Without a version, the one kept before stays.
    if (!plan.version.isEmpty())
        (void)InstalledVersion(*plan.installation, plan.cacheDir).write(plan.version);
}
