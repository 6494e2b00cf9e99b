/*
 * Runs a program to its end or its time limit and hands back exit code and output. The limit,
 * environment, directory and child hook come from ProgramOptions, with tracedOptions() as the
 * variant for strace. The updater paths are fixed at build time through macros.
 */
#include "Programs.h"

#include <QProcess>

#include <cstdio>

namespace {

class SetUpProcess : public QProcess {
public:
    explicit SetUpProcess(std::function<void()> setup) : m_setup(std::move(setup)) {}

protected:
    // QProcess calls this in the forked child just before exec, so what the hook changes affects
    // the child and not the test.
    void setupChildProcess() override
    {
        if (m_setup)
            m_setup();
    }

private:
    std::function<void()> m_setup;
};

} // namespace

ProgramRun runProgram(const QString &program, const QStringList &arguments,
                      const ProgramOptions &options)
{
    SetUpProcess process(options.childSetup);
    process.setProcessEnvironment(options.environment);
    if (!options.workingDir.isEmpty())
        process.setWorkingDirectory(options.workingDir);
    process.start(program, arguments);
    ProgramRun run;
    // Only a normal exit sets exitCode; a timeout, crash or failed start leaves it at -1. Output
    // written before a kill is still collected below.
    if (!process.waitForFinished(options.timeoutMs)) {
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    if (!run.err.isEmpty())
        std::fprintf(stderr, "%s: %s", qPrintable(program), run.err.constData());
    return run;
}

ProgramOptions tracedOptions()
{
    ProgramOptions options;
    options.timeoutMs = 60000;
    // insert() replaces an inherited ASAN_OPTIONS as a whole, so other settings in it do not reach
    // the traced program.
    options.environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    return options;
}

QString updaterBinary()
{
    return QStringLiteral(UPDATER_BINARY);
}

QString keyedUpdaterBinary()
{
    return QStringLiteral(KEYED_UPDATER_BINARY);
}

QString appKeyedUpdaterBinary()
{
    return QStringLiteral(APP_KEYED_UPDATER_BINARY);
}

QString expiryKeyedUpdaterBinary()
{
    return QStringLiteral(EXPIRY_KEYED_UPDATER_BINARY);
}
