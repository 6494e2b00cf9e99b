#include "PassRunner.h"

#include "TestFiles.h"

namespace {

const QString runner = QStringLiteral(TEST_HELPER_DIR "/pass_runner");

} // namespace

QString writePassList(const QString &dir, const QList<QPair<QString, QString>> &entries)
{
    QByteArray text;
    for (const auto &e : entries)
        text += e.second.toUtf8() + ' ' + e.first.toUtf8() + '\n';
    const QString path = dir + "/list.txt";
    writeFile(path, text);
    return path;
}

ProgramRun runPass(const QString &webPath, const QString &outPath, const QString &list,
                   const std::function<void()> &childSetup)
{
    ProgramOptions options;
    // A pass whose server stalls every attempt fails within about 150 s; past this it is killed.
    options.timeoutMs = 170000;
    options.childSetup = childSetup;
    return runProgram(runner, {webPath, outPath, list}, options);
}

ProgramRun tracedPass(const QStringList &straceOptions, const QString &webPath,
                      const QString &outPath, const QString &list)
{
    return runProgram("strace", straceOptions + QStringList{runner, webPath, outPath, list},
                      tracedOptions());
}

ProgramRun recoverInstallationOf(const QString &outPath)
{
    return runProgram(runner, {"--recover", outPath});
}
