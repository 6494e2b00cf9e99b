/*
 * Gives an installation a number in [0, 1) that stays the same from run to run. It is looked for
 * in the installation's own folder, then in the user's store, and drawn at random when neither has
 * one. Whichever copy is missing or differs is then written, so the two come to agree.
 */
#include "update/check/RolloutCohort.h"

#include "update/base/InstallFile.h"
#include "update/base/Installation.h"
#include "update/base/ReservedName.h"
#include "update/base/StateFile.h"

#include <QRandomGenerator>

#include <cmath>
#include <optional>

namespace {

// "cohort 0.12345678901234567": a line of its own words, a few dozen bytes.
constexpr qint64 maxCohortFileBytes = 256;
const char prefix[] = "cohort ";

std::optional<double> cohortIn(const std::optional<QByteArray> &bytes)
{
    if (!bytes || !bytes->startsWith(prefix))
        return std::nullopt;
    bool ok = false;
    const double value = bytes->mid(int(sizeof prefix) - 1).trimmed().toDouble(&ok);
    // Text such as "cohort 1" or "cohort nan" counts as no place at all, just like a missing file.
    if (!ok || !std::isfinite(value) || value < 0.0 || value >= 1.0)
        return std::nullopt;
    return value;
}

QByteArray encode(double cohort)
{
    // 17 significant digits bring a double back exactly, so a stored copy compares equal to the
    // number it was written from.
    return prefix + QByteArray::number(cohort, 'g', 17) + '\n';
}

} // namespace

RolloutCohort::RolloutCohort(const Installation &installation, const QString &storeDir)
    : m_installation(installation),
      m_storePath(cacheFilePath(storeDir, QStringLiteral("cohort"), installation.canonicalPath()))
{}

RolloutCohort::Place RolloutCohort::cohort()
{
    const std::optional<double> installed = cohortIn(
        readBoundedFile(m_installation.top(), QLatin1String(cohortFileName), maxCohortFileBytes));
    const std::optional<double> stored = cohortIn(readBoundedFile(m_storePath, maxCohortFileBytes));
    const double cohort = installed ? *installed
                          : stored  ? *stored
                                    : QRandomGenerator::system()->generateDouble();
    // An installation this user cannot write is kept by the store alone, which is said only when
    // the store cannot be written either: then the next run draws again.
    QString installFailure;
    // An installed file that does not parse is replaced just as a missing one is created.
    if (!installed) {
        if (const Result<> written =
                replaceInstallFile(m_installation, QLatin1String(cohortFileName), encode(cohort));
            !written)
            installFailure = written.problem();
    }
    Place place{cohort, QString()};
    // The installation's number wins: with 0.25 there and 0.7 in the store, the store is rewritten
    // to 0.25. When both agree, nothing is written.
    if (!stored || *stored != cohort) {
        if (const Result<> written = replaceStateFile(m_storePath, encode(cohort));
            !written && (installed || !installFailure.isEmpty()))
            place.unkept =
                QStringLiteral("cannot keep the installation's place in the rollout: ") +
                written.problem() +
                (installFailure.isEmpty() ? QString() : QStringLiteral("; ") + installFailure);
    }
    return place;
}
