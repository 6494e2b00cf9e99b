#include "update/install/HostProgram.h"

#include "platform/qt/ProcessControl.h"
#include "update/base/Diagnostics.h"
#include "update/base/SystemProblem.h"

#include <thread>

qtos::Program HostProgram::resolved() const
{
    qtos::Program program = qtos::resolveProgram(m_path, m_installation);
    if (!program && !m_refusalTold.exchange(true))
        reportProblem(QStringLiteral("the host ") + program.refusal +
                      QStringLiteral(": it is neither ended nor started"));
    return program;
}

int HostProgram::end()
{
    if (m_path.isEmpty())
        return 0;
    const int asked = qtos::askProgramProcessesToEnd(resolved()).value_or(0);
    m_ended += asked;
    return asked;
}

void HostProgram::waitUntilGone(const std::atomic<bool> &stop, std::chrono::milliseconds timeout)
{
    if (m_path.isEmpty())
        return;
    const qtos::Program program = resolved();
    const auto waitFor = [&](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!stop.load() && qtos::isProgramRunning(program) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    waitFor(timeout);
    // A host that would not go (it ignored the request, or a dialog of its own waits) does not
    // keep the old release running beside the new one.
    if (stop.load() || !qtos::isProgramRunning(program))
        return;
    m_ended += qtos::terminateProgramProcesses(program).value_or(0);
    waitFor(std::chrono::seconds(5));
}

void HostProgram::start()
{
    if (m_started || m_path.isEmpty())
        return;
    m_started = true;
    if (!resolved())
        return;
    if (const os::Status launched = qtos::launchProgram(m_path); !launched)
        reportProblem(systemProblem(QStringLiteral("cannot start the host ") + m_path, launched));
}

void HostProgram::startAfter(PassOutcome outcome)
{
    switch (outcome) {
    case PassOutcome::Installed:
        start();
        break;
    case PassOutcome::NotInstalled:
        // A person who had closed their program gets none they did not ask for.
        if (ended() > 0 && !qtos::isProgramRunning(resolved()))
            start();
        break;
    case PassOutcome::Interrupted:
        break;
    }
}
