#include "update/install/Holders.h"

#include "platform/qt/Paths.h"
#include "update/base/Installation.h"
#include "update/plan/RemovalMatch.h"

#include <QSet>

#include <functional>
#include <optional>

namespace {

// A file name as the installation's file system compares them.
QString nameKey(const QString &relative)
{
#ifdef _WIN32
    return relative.toCaseFolded();
#else
    return relative;
#endif
}

} // namespace

std::vector<qtos::Holder> holdersOf(const UpdatePlan &plan, const qtos::Program &host,
                                    bool beyondTheHost)
{
    if (!beyondTheHost)
        return qtos::processesHolding(host, plan.installation->canonicalPath(), std::nullopt)
            .value_or(std::vector<qtos::Holder>());
    const auto released = [&plan](const auto &each) {
        for (const QVector<PlannedFile> *files : {&plan.files, &plan.removals}) {
            for (const PlannedFile &file : *files)
                each(file);
        }
    };
    // Each built only when a process maps something it can answer for: a file of the
    // installation, or one on the installation's disk elsewhere.
    std::optional<QSet<QString>> names;
    std::optional<QSet<FileIdentity>> identities;
    qtos::HeldFiles held;
    held.byPath = [&](const QString &relative) {
        if (!names) {
            names.emplace();
            released([&](const PlannedFile &file) { names->insert(nameKey(file.relative)); });
        }
        return names->contains(nameKey(relative));
    };
    const std::optional<os::FileStamp> top = qtos::stampOf(plan.installation->path());
    held.byIdentity = [&](std::uint64_t device, std::uint64_t inode) {
        // A hard link never leaves its disk.
        if (!top || device != top->device)
            return false;
        if (!identities) {
            identities.emplace();
            released([&](const PlannedFile &file) {
                if (const std::optional<os::FileStamp> stamp =
                        qtos::stampOf(file.localPathIn(*plan.installation)))
                    identities->insert(identityOf(*stamp));
            });
        }
        return identities->contains(FileIdentity(device, inode));
    };
    return qtos::processesHolding(host, plan.installation->canonicalPath(), held)
        .value_or(std::vector<qtos::Holder>());
}
