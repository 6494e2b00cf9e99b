// A small compiled program for the process-control tests: copies of it run under test names (a
// script's process would bear its interpreter's name). Takes no arguments, like a launched host.
//   PROBE_MODE unset        sleeps for up to a minute, so a test can end it
//   PROBE_MODE=report       writes what it inherited to PROBE_OUT, then exits
//   PROBE_MODE=end-own-name ends every process of its own executable name, then exits 0
//   PROBE_MODE=saves        sleeps; asked to end (SIGTERM), writes "saved" to PROBE_OUT, exits 0
//   PROBE_MODE=stays        sleeps and stays when asked to end, as a program whose dialog waits:
//                           each SIGTERM adds " asked" to PROBE_OUT
//   PROBE_MODE=maps         maps the file PROBE_MAP, as a program maps a library, and sleeps
// The last three write "ready" to PROBE_OUT once SIGTERM is theirs to handle (or the file mapped).
#include "platform/qt/ProcessControl.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

QByteArray notePath; // set before the handler is, never changed after

void noteRequest(int)
{
    const int fd = ::open(notePath.constData(), O_WRONLY | O_APPEND);
    if (fd >= 0) {
        const char asked[] = " asked";
        (void)!::write(fd, asked, sizeof asked - 1);
        ::close(fd);
    }
}

QByteArray inheritedState()
{
    QByteArray out;
    out += "sid " + QByteArray::number(getsid(0)) + " pid " + QByteArray::number(getpid()) + "\n";
    // Listing the directory opens a descriptor of its own; leave that one out.
    const QStringList fds =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &fd : fds) {
        const QString target = QFileInfo(QStringLiteral("/proc/self/fd/") + fd).symLinkTarget();
        if (!target.startsWith(QStringLiteral("/proc/")))
            out += "fd " + fd.toUtf8() + " " + target.toUtf8() + "\n";
    }
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    out += "sigpipe-blocked " + QByteArray::number(sigismember(&mask, SIGPIPE)) + "\n";
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    out += "sigpipe-default " + QByteArray::number(action.sa_handler == SIG_DFL) + "\n";
    out += "gl-integration " +
           (qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION") ? qgetenv("QT_XCB_GL_INTEGRATION")
                                                               : QByteArray("unset")) +
           "\n";
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd))
        out += "cwd " + QByteArray(cwd) + "\n";
    return out;
}

} // namespace

int main()
{
    const QByteArray mode = qgetenv("PROBE_MODE");
    if (mode == "report") {
        const QByteArray state = inheritedState(); // before the report file adds a descriptor
        const QString outPath = QString::fromLocal8Bit(qgetenv("PROBE_OUT"));
        QFile out(outPath + QStringLiteral(".tmp"));
        if (!out.open(QIODevice::WriteOnly))
            return 2;
        out.write(state);
        out.close();
        QFile::rename(outPath + QStringLiteral(".tmp"), outPath); // appears complete or not at all
        return 0;
    }
    if (mode == "end-own-program") {
        const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
        return qtos::terminateProgramProcesses(self) ? 0 : 3;
    }
    const auto tell = [](const QByteArray &what) {
        QFile out(QString::fromLocal8Bit(qgetenv("PROBE_OUT")));
        return out.open(QIODevice::WriteOnly) && out.write(what) == what.size();
    };
    if (mode == "stays") {
        notePath = qgetenv("PROBE_OUT");
        struct sigaction note {};
        note.sa_handler = noteRequest;
        sigaction(SIGTERM, &note, nullptr);
        if (!tell("ready"))
            return 2;
    }
    if (mode == "maps") {
        const int fd = ::open(qgetenv("PROBE_MAP").constData(), O_RDONLY);
        if (fd < 0 || ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
            return 2;
        ::close(fd);
        if (!tell("ready"))
            return 2;
    }
    if (mode == "saves") {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        if (!tell("ready"))
            return 2;
        int got = 0;
        sigwait(&term, &got);
        return tell("saved") ? 0 : 2;
    }
    for (int i = 0; i < 600; ++i)
        usleep(100000);
    return 0;
}
