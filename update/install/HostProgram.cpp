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

bool HostProgram::running() const
{
    return !m_path.isEmpty() && qtos::isProgramRunning(resolved());
}

namespace {

bool waitForEnd(const qtos::Program &program, const std::atomic<bool> &stop,
                std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stop.load() && qtos::isProgramRunning(program) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !qtos::isProgramRunning(program);
}

} // namespace

bool HostProgram::waitUntilGone(const std::atomic<bool> &stop, std::chrono::milliseconds timeout)
{
    return m_path.isEmpty() || waitForEnd(resolved(), stop, timeout);
}

bool HostProgram::endAtOnce(const std::atomic<bool> &stop)
{
    if (m_path.isEmpty())
        return true;
    const qtos::Program program = resolved();
    m_ended += qtos::terminateProgramProcesses(program).value_or(0);
    return waitForEnd(program, stop, std::chrono::seconds(5));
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
    case PassOutcome::NotInstalled:
        if (ended() > 0 && !running())
            start();
        break;
    case PassOutcome::Interrupted:
        break;
    }
}
