/*
 * Starts the pass_runner helper as a child process, directly or under strace, and writes the list
 * file it reads. The path from writePassList goes to runChildPass or tracedChildPass; the --check
 * variants take a manifest URL instead. For injected faults, callsPerThread counts calls in a
 * finished trace and straceOptions builds the arguments that make such calls fail or misbehave.
 */
#include "PassRunner.h"

#include "TestFiles.h"

#include <QMap>
#include <QRegularExpression>

namespace {

const QString runner = QStringLiteral(TEST_HELPER_DIR "/pass_runner");

} // namespace

QString writePassList(const QString &dir, const UpdateList &entries)
{
    // The runner refuses a line without exactly five fields, so an unlisted attribute becomes "-":
    // an entry with only an MD5 and path gives MD5, -, -, -, path. Mode 420 is written as octal
    // 644.
    const auto field = [](bool listed, const QByteArray &value) {
        return (listed ? value : QByteArray("-")) + '\t';
    };
    QByteArray text;
    for (const UpdateEntry &e : entries)
        text += e.md5.toUtf8() + '\t' + field(!e.sha256.isEmpty(), e.sha256.toUtf8()) +
                field(e.size >= 0, QByteArray::number(e.size)) +
                field(e.mode >= 0, QByteArray::number(e.mode, 8)) + e.path.toUtf8() + '\n';
    const QString path = dir + "/list.txt";
    writeFile(path, text);
    return path;
}

ProgramRun runChildPass(const QString &webPath, const QString &outPath, const QString &list,
                        const std::function<void()> &childSetup, const QStringList &options)
{
    ProgramOptions run;
    // A pass whose server stalls every attempt fails within about 150 s; past this it is killed.
    run.timeoutMs = 170000;
    run.childSetup = childSetup;
    return runProgram(runner, options + QStringList{webPath, outPath, list}, run);
}

ProgramRun tracedChildPass(const QStringList &straceOptions, const QString &webPath,
                           const QString &outPath, const QString &list)
{
    return runProgram(
        "strace", straceOptions + QStringList{runner, "--only-the-host", webPath, outPath, list},
        tracedOptions());
}

ProgramRun tracedCheckAndPass(const QStringList &straceOptions, const QString &manifestUrl,
                              const QString &webPath, const QString &outPath)
{
    return runProgram("strace",
                      straceOptions + QStringList{runner, "--only-the-host", "--check", webPath,
                                                  outPath, manifestUrl},
                      tracedOptions());
}

ProgramRun checkAndPass(const QString &manifestUrl, const QString &webPath, const QString &outPath,
                        const QString &host)
{
    QStringList arguments{"--check", webPath, outPath, manifestUrl};
    // The runner strips --host from the front before it tests for --check, so the option must
    // lead.
    if (!host.isEmpty())
        arguments = QStringList{"--host", host} + arguments;
    return runProgram(runner, arguments);
}

int callsPerThread(const QString &trace, const QString &calls)
{
    // Under -f each line starts with a thread's id. The "<... resumed" half of an interrupted call
    // does not match, so that call counts once.
    const QRegularExpression line(
        QStringLiteral("^(\\d+) +(%1)\\(").arg(QString(calls).replace(',', '|')));
    QMap<QString, int> perThread;
    for (const QByteArray &text : readFile(trace).split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(text));
        if (m.hasMatch())
            ++perThread[m.captured(1)];
    }
    // The busiest thread's count, not the sum: 3 and 5 give 5, no match gives 0.
    int most = 0;
    for (const int n : perThread)
        most = qMax(most, n);
    return most;
}

QStringList straceOptions(const QString &calls, const QString &inject)
{
    return {
        "-f", "-o", "/dev/null", "-e", "trace=" + calls, "-e", "inject=" + calls + ':' + inject};
}

ProgramRun recoverInstallationOf(const QString &outPath)
{
    return runProgram(runner, {"--recover", outPath});
}
