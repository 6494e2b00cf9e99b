#include "update/install/Holders.h"

#include "update/base/Installation.h"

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
    // Built only when a process maps anything of the installation at all.
    std::optional<QSet<QString>> released;
    const auto held = [&](const QString &relative) {
        if (!released) {
            released.emplace();
            for (const QVector<PlannedFile> *files : {&plan.files, &plan.removals}) {
                for (const PlannedFile &file : *files)
                    released->insert(nameKey(file.relative));
            }
        }
        return released->contains(nameKey(relative));
    };
    return qtos::processesHolding(host, plan.installation->canonicalPath(),
                                  beyondTheHost ? std::function<bool(const QString &)>(held)
                                                : nullptr)
        .value_or(std::vector<qtos::Holder>());
}
