#pragma once

#include <QString>

class Installation;

// An installation's place in staged rollouts: a number in [0, 1) drawn once from the system's
// random source (never from the path or the time), which decides how early in a rollout the
// installation is offered a release. It belongs to the installation, as its rollback floor does:
// kept in the installation's own file and in a store per installation in the user's cache
// folder, so another user, a deleted cache or a restart does not move it. Where the two differ,
// the installation's file wins; where the installation cannot be written, the store alone keeps
// it (another user may then draw another).
class RolloutCohort {
public:
    // storeDir: the folder of the per-installation stores (empty: the user's cache folder). The
    // installation must outlive this.
    explicit RolloutCohort(const Installation &installation, const QString &storeDir = QString());

    struct Place {
        double cohort = 0;
        QString unkept; // what could not be kept and why; the cohort holds for this run either way
    };
    // The installation's cohort: read, or drawn and written where it is missing. Writes the
    // installation's file, which the caller holds the installation lock for.
    Place cohort();

private:
    const Installation &m_installation;
    QString m_storePath;
};
