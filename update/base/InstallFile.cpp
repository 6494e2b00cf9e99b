/*
 * Replaces a file by building the new one beside it and renaming it over the old name. The steps
 * run in a fixed order: create, write, flush, close, rename, flush the folder. Up to the rename a
 * failure removes the new file and leaves the old one as it was.
 */
#include "update/base/InstallFile.h"

#include "platform/files/InstallFolder.h"
#include "platform/qt/Paths.h"
#include "update/base/Installation.h"
#include "update/base/LocalPath.h"
#include "update/base/ReservedName.h"
#include "update/base/SystemProblem.h"

Result<> replaceInstallFile(const Installation &installation, const QString &name,
                            const QByteArray &bytes)
{
    return replaceFileIn(installation.top(), installation.path(), name, bytes);
}

Result<> replaceFileIn(const os::InstallFolder &top, const QString &installDir, const QString &name,
                       const QByteArray &bytes)
{
    if (!top.isOpen())
        return Result<>::failure(systemProblem(installDir, top.walkError()));
    // A clash of random names is tried again rather than written through another's file; a kill
    // leaves a name of the staged pattern at the top, which the next start removes.
    os::OpenFile file;
    QString fresh;
    os::Status created = os::Status::ok();
    // Only a taken name draws another one; any other failure ends the loop and is reported below.
    do {
        fresh = freshReservedName();
        created = top.createFile(qtos::nativePath(fresh), file);
    } while (created.nameTaken());
    const QString freshPath = LocalPath(installDir).of(fresh);
    if (!created)
        return Result<>::failure(
            systemProblem(freshPath + QStringLiteral(": cannot be created"), created));
    os::Status step = file.writeAt(0, bytes.constData(), size_t(bytes.size()));
    // Set along with each step, so that the one report below names the step that failed last.
    QString what = QStringLiteral(": cannot be written");
    if (step) {
        // The bytes reach the disk before the rename, or a crash could leave the final name on a
        // file with missing content.
        step = file.flush();
        what = QStringLiteral(": cannot be written to the disk");
    }
    file.close();
    if (step) {
        step = top.rename(qtos::nativePath(fresh), qtos::nativePath(name));
        what = QStringLiteral(": cannot be renamed to ") + name;
    }
    if (!step) {
        (void)top.remove(qtos::nativePath(fresh));
        return Result<>::failure(systemProblem(freshPath + what, step));
    }
    // The new file already bears its name here, so this failure undoes nothing.
    if (const os::Status flushed = top.flush(); !flushed)
        return Result<>::failure(
            systemProblem(installDir + QStringLiteral(": cannot be written to the disk"), flushed));
    return Result<>::success();
}
