/*
 * Builds an update plan from a bare list of entries, and gives a plan's entries back as such a
 * list. Entries that must not be written stay in the plan with the reason in their refused field,
 * so the plan has one file for each entry, in the same order.
 */
#include "update/check/UpdatePlan.h"

#include "update/base/Installation.h"
#include "update/base/ReservedName.h"
#include "update/manifest/InstallPath.h"

#include <QDir>

UpdateList UpdatePlan::updateList() const
{
    UpdateList list;
    list.reserve(files.size());
    for (const PlannedFile &file : files)
        list.append(file.entry);
    return list;
}

PlannedFile plannedFile(const UpdateEntry &entry, const QString &installDir)
{
    PlannedFile file;
    file.entry = entry;
    file.localPath = installFilePath(installDir, entry.path);
    // The relative path is taken from the resolved one; an empty result, the directory itself, is
    // written as ".".
    const QString relative = QDir(installDir).relativeFilePath(file.localPath);
    file.relative = relative.isEmpty() ? QStringLiteral(".") : relative;
    return file;
}

UpdatePlan planFor(const UpdateList &files, const QString &webPath, const QString &outPath,
                   const QString &reStart)
{
    UpdatePlan plan;
    plan.installation = std::make_shared<const Installation>(outPath);
    plan.webPath = webPath;
    plan.hostPath = reStart.isEmpty() ? QString() : installFilePath(outPath, reStart);
    for (const UpdateEntry &entry : files) {
        PlannedFile file = plannedFile(entry, outPath);
        // The first reason found stands: a reserved name outside the directory is refused for
        // leaving it.
        if (!isInsideInstallDir(outPath, entry.path))
            file.refused = QStringLiteral("the path leaves the installation directory");
        else if (isReservedPath(entry.path))
            file.refused = QStringLiteral("the updater keeps that name for its own files");
        plan.files.append(file);
    }
    return plan;
}
