#pragma once

#include "platform/files/FileStamp.h"
#include "platform/qt/ProcessControl.h"
#include "update/install/HostProgram.h"
#include "update/install/KeptFiles.h"
#include "update/install/PassOutcome.h"
#include "update/install/PassSink.h"
#include "update/net/FileRequest.h"
#include "update/plan/InstalledFile.h"
#include "update/plan/UpdatePlan.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

class StagedFiles;

// How the pass closes the programs that hold the installation's files.
struct ClosingRules {
    // How long they may take to end once asked, before the person is asked whether to end them at
    // once.
    std::chrono::milliseconds wait = std::chrono::seconds(10);
    // Whether programs other than the host are looked for. They are, but for a test that counts
    // every system call of a pass, to which the look at every process's mappings adds hundreds.
    bool beyondTheHost = true;
};

struct PassResult {
    PassOutcome outcome = PassOutcome::NotInstalled;
    QString failure;           // when not installed: the line that says why
    bool refusedAhead = false; // the checks before anything was touched refused the pass
    int installed = 0;
    int removed = 0;
    std::vector<InstalledFile> installedFiles;
};

// One download pass of a plan, run on the calling thread as a sequence of stages, each of which
// either hands the next what it made or ends the pass:
//
//   checkAhead  what can be known before anything is touched (folders take new files, disks have
//               room)
//   stage       the journal is written; nothing of the installation but staging changes from here
//               until the commit
//   fetch       every file is fetched into its staged file, verified and given its permissions,
//               while the programs of the installation go on running
//   closePrograms  only when every file is there: if the host, or any program that runs or maps a
//               file the release replaces or removes, runs, the person is asked whether they may
//               close; they are asked to end (they may save their work) and waited for, up to 10
//               s; one still running is ended at once only when the person agrees again
//   commit      every staged file is moved over its target, all or none
//
// The caller keeps what it is told of the installed files (the check cache is the caller's). A
// stop, set from any thread, ends the pass at the next chunk or between stages, and nothing is
// installed then; a commit that began is carried through. A pass that installs nothing keeps what
// arrived for the next (KeptFiles.h), and takes what an earlier one kept.
class UpdatePass {
public:
    // Every argument must outlive the pass.
    UpdatePass(const UpdatePlan &plan, HostProgram &host, const std::atomic<bool> &stop,
               const TransferLimits &limits, PassSink &sink,
               const ClosingRules &closing = ClosingRules());
    ~UpdatePass();
    UpdatePass(const UpdatePass &) = delete;
    UpdatePass &operator=(const UpdatePass &) = delete;

    PassResult run();

private:
    bool checkAhead();
    bool stage();
    bool fetch();
    bool closePrograms();
    std::vector<qtos::Holder> holders() const;
    PassOutcome commit();

    bool stopped() const { return m_stop.load(); }
    // Reports the line and keeps the first as the pass's failure.
    void fail(const QString &line);
    bool failFile(const UpdateEntry &entry, const QString &why);
    void announce(ProgressEvent::Stage stage);

    // A file that arrived and matched.
    struct Verified {
        QString manifestPath;
        QString relative; // the journal's path of its target
        QByteArray md5;
    };

    const UpdatePlan &m_plan;
    HostProgram &m_host;
    const std::atomic<bool> &m_stop;
    const TransferLimits m_limits;
    const ClosingRules m_closing;
    PassSink &m_sink;
    std::unique_ptr<StagedFiles> m_staged;
    std::vector<Verified> m_verified;
    std::map<int, KeptFile> m_kept; // by plan file
    PassResult m_result;
};
