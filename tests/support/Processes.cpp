/*
 * Starts the probe program as a child of the test, tells how it ended, and finds running copies by
 * their executable through /proc. The start functions go through spawnAndWait, which holds the pid
 * back until the expected program shows there. Asking after an ended child reaps it, so its status
 * can be had once: when isRunning has seen the end, endedBySignal reports false.
 */
#include "Processes.h"

#include "TestFiles.h"
#include "Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

QString uniqueToken()
{
    // Drawn once per test process; 64 bits in base 36 take at most 13 characters.
    static const QString token = QString::number(QRandomGenerator::global()->generate64(), 36);
    return token;
}

void copyProbe(const QString &path, const QByteArray &tail)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Unlinking first gives the copy an inode of its own: a process still running the old file
    // keeps it, and opening a running executable for writing would fail.
    QFile::remove(path);
    QFile source(QStringLiteral(TEST_HELPER_DIR "/process_probe"));
    QFile target(path);
    if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly))
        QFAIL("cannot copy the probe program");
    target.write(source.readAll() + tail);
    target.close();
    target.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                          QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

namespace {

// argv points into arguments, which must stay unchanged until the spawn. Returns -1 when nothing
// could be started; if the link never shows runs, the pid is still returned after 5000 waits of 2
// ms, about 10 s.
pid_t spawnAndWait(const QString &runs, std::vector<QByteArray> arguments, char **envp)
{
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0)
        return -1;
    // Until its executable link shows the copy, a name-based search could still miss it.
    for (int i = 0; i < 5000; ++i) {
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() ==
            QFileInfo(runs).absoluteFilePath())
            break;
        usleep(2000);
    }
    return pid;
}

} // namespace

pid_t startProcessAs(const QString &uid, const QString &path)
{
    // setpriv executes the program in its own process, so the pid stays the same, and the wait
    // outlasts the time when the link still names setpriv.
    return spawnAndWait(path,
                        {"setpriv", "--reuid=" + uid.toUtf8(), "--regid=" + uid.toUtf8(),
                         "--clear-groups", QFile::encodeName(path)},
                        environ);
}

pid_t startProcess(const QString &path, const QByteArray &mode, const QByteArray &out,
                   const QByteArrayList &more, const QString &runs)
{
    QByteArrayList env;
    for (char **e = environ; *e; ++e) {
        const QByteArray entry(*e);
        // Probe settings the test itself inherited are dropped, so only those given here count.
        if (!entry.startsWith("PROBE_"))
            env.append(entry);
    }
    if (!mode.isEmpty())
        env.append("PROBE_MODE=" + mode);
    if (!out.isEmpty())
        env.append("PROBE_OUT=" + out);
    env.append(more);
    std::vector<char *> envp;
    for (QByteArray &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // A script's link names its interpreter, hence the separate runs.
    return spawnAndWait(runs.isEmpty() ? path : runs, {QFile::encodeName(path)}, envp.data());
}

pid_t startReadyProcess(const QString &path, const QByteArray &mode, const QString &out,
                        const QByteArrayList &more, const QString &runs)
{
    const pid_t pid = startProcess(path, mode, QFile::encodeName(out), more, runs);
    // The file must not already hold "ready" from an earlier start, or the wait would end at once.
    if (pid > 0 && waitFor([&] { return readFile(out) == "ready"; }))
        return pid;
    stopProcess(pid);
    return -1;
}

bool endedBySignal(pid_t pid, int signal, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFSIGNALED(status) && WTERMSIG(status) == signal;
        // Not a child of this process, or already reaped.
        if (got < 0)
            return false;
        usleep(10000);
    }
    return false;
}

bool endedBySigkill(pid_t pid, int timeoutMs)
{
    return endedBySignal(pid, SIGKILL, timeoutMs);
}

bool endedOnRequest(pid_t pid, int timeoutMs)
{
    return endedBySignal(pid, SIGTERM, timeoutMs);
}

bool isRunning(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

void stopProcess(pid_t pid)
{
    // A pid of -1 from a failed start must not reach kill, where it means every process the caller
    // may signal. An ended but unreaped child still accepts the signal and is reaped here.
    if (pid > 0 && kill(pid, SIGKILL) == 0)
        waitpid(pid, nullptr, 0);
}

QList<pid_t> processesOf(const QString &path)
{
    QList<pid_t> pids;
    const QString wanted = QFileInfo(path).absoluteFilePath();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        const QString exe =
            QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/exe")).symLinkTarget();
        // The kernel adds this suffix once the file is unlinked, as copyProbe does to an old copy.
        if (exe == wanted || exe == wanted + QStringLiteral(" (deleted)"))
            pids.append(pid);
    }
    return pids;
}

qint64 programStartMs()
{
    const QTemporaryDir scratch;
    const QString path = scratch.filePath(QStringLiteral("yardstick-") + uniqueToken());
    copyProbe(path);
    // The copy is made before the clock starts and the child stopped after it is read, so neither
    // counts.
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = startProcess(path);
    while (processesOf(path).isEmpty() && clock.elapsed() < 20000)
        usleep(1000);
    const qint64 took = clock.elapsed();
    stopProcess(pid);
    return took;
}
