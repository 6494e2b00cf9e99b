/*
 * Builds the plan of files to install from a list of entries and answers what fetching them will
 * cost. planFor resolves each entry against the installation directory, marks those it refuses,
 * and has setHost flag the host program last. The byte counts come from the form each file would
 * try first, so the order formsWorthTrying gives also decides the total.
 */
#include "update/plan/UpdatePlan.h"

#include "update/base/DigestText.h"
#include "update/base/Installation.h"
#include "update/base/ReservedName.h"
#include "update/manifest/InstallPath.h"

#include <QDir>

#include <algorithm>

UpdateList UpdatePlan::updateList() const
{
    UpdateList list;
    list.reserve(files.size());
    for (const PlannedFile &file : files)
        list.append(file.entry);
    return list;
}

QList<EncodedForm> PlannedFile::formsWorthTrying() const
{
    // Asked for every file of a plan, by the question and the pass.
    static const QByteArray empty = digestBytes(QLatin1String(emptyFileMd5));
    QList<EncodedForm> forms;
    for (const EncodedForm &form : entry.forms) {
        // A patch fits only the bytes it was made from, so it is dropped when the installed digest
        // is unknown, belongs to an empty file or differs from its base.
        if (form.isPatch() &&
            (localMd5.isEmpty() || localMd5 == empty || digestBytes(form.baseMd5) != localMd5))
            continue;
        forms.append(form);
    }
    // Smallest first, the manifest's order among equals: what the tool lists now, and what an
    // older manifest, its copy listed before its smaller patches, is best fetched by.
    std::stable_sort(forms.begin(), forms.end(),
                     [](const EncodedForm &a, const EncodedForm &b) { return a.size < b.size; });
    return forms;
}

qint64 PlannedFile::bytesToFetch(qint64 held) const
{
    // A file that holds bytes takes the whole file's form.
    if (held > 0 && entry.size >= held)
        return entry.size - held;
    const QList<EncodedForm> forms = formsWorthTrying();
    return forms.isEmpty() ? entry.size : forms.first().size;
}

qint64 UpdatePlan::bytesToFetch() const
{
    qint64 total = 0;
    for (const PlannedFile &file : files) {
        const qint64 bytes = file.bytesToFetch();
        // One unknown size makes the whole total unknown; adding the -1 would instead pass for a
        // slightly smaller total.
        if (bytes < 0)
            return -1;
        total += bytes;
    }
    return total;
}

QString PlannedFile::localPathIn(const Installation &installation) const
{
    return installation.localPath(relative);
}

QString hostPathFor(const QString &installDir, const QString &reStart)
{
    return reStart.isEmpty() ? QString() : installFilePath(installDir, reStart);
}

void setHost(UpdatePlan &plan, const QString &reStart)
{
    const QString installDir = plan.installation->path();
    plan.hostPath = hostPathFor(installDir, reStart);
    // Made by the same rule as each file's relative path, so the two can be compared as plain
    // strings.
    const QString host =
        reStart.isEmpty() ? QString() : plannedFile({reStart, {}}, installDir).relative;
    // Writes the flag on every file, so naming another host later also clears the old one.
    for (PlannedFile &file : plan.files)
        file.host = !host.isEmpty() && file.relative == host;
}

PlannedFile plannedFile(const UpdateEntry &entry, const QString &installDir)
{
    PlannedFile file;
    file.entry = entry;
    const QString relative =
        QDir(installDir).relativeFilePath(installFilePath(installDir, entry.path));
    file.relative = relative.isEmpty() ? QStringLiteral(".") : relative;
    return file;
}

UpdatePlan planFor(const UpdateList &files, const QString &webPath, const QString &outPath,
                   const QString &reStart)
{
    UpdatePlan plan;
    plan.installation = std::make_shared<const Installation>(outPath);
    plan.webPath = webPath;
    for (const UpdateEntry &entry : files) {
        PlannedFile file = plannedFile(entry, outPath);
        // A refused entry stays in the plan with its reason, so the list keeps its length and
        // order.
        if (!isInsideInstallDir(outPath, entry.path))
            file.refused = QStringLiteral("the path leaves the installation directory");
        else if (isReservedPath(entry.path))
            file.refused = QStringLiteral("the updater keeps that name for its own files");
        plan.files.append(file);
    }
    setHost(plan, reStart);
    return plan;
}
