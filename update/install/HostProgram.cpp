#include "update/install/HostProgram.h"

#include "platform/qt/ProcessControl.h"
#include "update/base/Diagnostics.h"
#include "update/base/SystemProblem.h"

qtos::Program HostProgram::resolved() const
{
    qtos::Program program = qtos::resolveProgram(m_path, m_installation);
    // exchange tests and sets at once, so repeated calls report a refusal a single time.
    if (!program && !m_refusalTold.exchange(true))
        reportProblem(QStringLiteral("the host ") + program.refusal +
                      QStringLiteral(": it is neither ended nor started"));
    return program;
}

int HostProgram::askToEnd(const std::vector<os::ProcessId> &pids)
{
    const int asked = qtos::askToEnd(pids);
    m_ended += asked;
    return asked;
}

bool HostProgram::running() const
{
    return !m_path.isEmpty() && qtos::isProgramRunning(resolved());
}

qtos::Program HostProgram::program() const
{
    return m_path.isEmpty() ? qtos::Program() : resolved();
}

void HostProgram::start()
{
    if (m_started || m_path.isEmpty())
        return;
    // Set before the launch, so a failed attempt is not repeated.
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
    case PassOutcome::NotInstalled:
        if (ended() > 0 && !running())
            start();
        break;
    case PassOutcome::Interrupted:
        break;
    }
}
