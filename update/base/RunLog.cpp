/*
 * Keeps one process-wide log file and writes the run's lines to it, from the first line with its
 * arguments to the outcome. openRunLog has to come first: until it has opened the file, and when
 * it cannot, append finds no log and drops the line. logLine and endRunWith go through append,
 * which does the writing while it holds the mutex that guards the shared log.
 */
#include "update/base/RunLog.h"

#include "platform/base/SystemError.h"
#include "platform/qt/Paths.h"
#include "platform/system/LogFile.h"
#include "update/base/Diagnostics.h"
#include "update/base/LoggableText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <memory>
#include <mutex>

namespace {

constexpr std::uint64_t rotateAtBytes = 1024 * 1024;

// Lines come from the window's thread and the worker's.
std::mutex logMutex;
// Null until openRunLog succeeds; used and replaced only under logMutex.
std::unique_ptr<os::LogFile> runLog;

QString stateFolder()
{
#ifdef _WIN32
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/updater");
#else
    const QString state = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    // An unset or relative value fails this test, and the default under the home folder is used.
    if (QDir::isAbsolutePath(state))
        return state + QStringLiteral("/updater");
    return QDir::homePath() + QStringLiteral("/.local/state/updater");
#endif
}

QString timeNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// A line after the run's first: its time and its process, so that the lines of runs that overlap
// (of several installations) are told apart.
QString timedLine(const QString &text)
{
    // The text goes in last, so a "%1" inside it stays as it is and is not taken for a place to
    // fill.
    return QStringLiteral("%1 [%2] %3")
        .arg(timeNow())
        .arg(QCoreApplication::applicationPid())
        .arg(text);
}

void append(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    const std::lock_guard<std::mutex> lock(logMutex);
    if (!runLog)
        return;
    if (const int error = runLog->rotateIfFull()) {
        const QByteArray note =
            timedLine(QStringLiteral("updater: the log could not be renamed aside (") +
                      QString::fromStdString(os::errorText(error)) +
                      QStringLiteral("), so it was emptied to stay within its bound"))
                .toUtf8() +
            '\n';
        // Written straight to the file: logLine would come back to append and lock a mutex this
        // thread already holds.
        runLog->append(note.constData(), size_t(note.size()));
    }
    runLog->append(bytes.constData(), size_t(bytes.size()));
}

} // namespace

QString runLogPath(const QString &dir)
{
    return (dir.isEmpty() ? stateFolder() : dir) + QStringLiteral("/updater.log");
}

QString loggableArgument(const QString &argument)
{
    for (const QLatin1String key : {QLatin1String("WebXmlPath:"), QLatin1String("WebPath:")}) {
        if (!argument.startsWith(key))
            continue;
        const QString url = argument.mid(key.size()).trimmed();
        // A value that does not parse, or is empty, is left out whole, since no credentials or
        // query could be picked out of it.
        if (!QUrl(url).isValid())
            return key + QStringLiteral("(not a URL)");
        return key + loggableUrl(url);
    }
    return argument;
}

void openRunLog(const QStringList &arguments, const QString &dir)
{
    const QString path = runLogPath(dir);
    const QString folder = QFileInfo(path).absolutePath();
    // A folder made here is the user's alone: the log names their installations and servers.
    const bool existed = QFileInfo::exists(folder);
    if (!QDir().mkpath(folder))
        return;
    if (!existed)
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
    auto log = std::make_unique<os::LogFile>();
    if (!log->open(qtos::nativePath(path), qtos::nativePath(path + QStringLiteral(".1")),
                   rotateAtBytes))
        return;
    {
        // Only a log that did open is put in place, so a line from another thread meets either no
        // log or a usable one.
        const std::lock_guard<std::mutex> lock(logMutex);
        runLog = std::move(log);
    }
    QStringList shown;
    // Starts at 1 to skip the program's name.
    for (int i = 1; i < arguments.size(); ++i)
        shown.append(loggableArgument(arguments.at(i)));
    append(QStringLiteral("%1 updater %2 pid %3: %4")
               .arg(timeNow(), QStringLiteral(UPDATER_VERSION))
               .arg(QCoreApplication::applicationPid())
               .arg(loggableLine(shown.join(QLatin1Char(' ')))));
}

void logLine(const QString &text)
{
    append(timedLine(loggableLine(text)));
}

void endRunWith(const RunOutcome &outcome)
{
    // The word "failed" with the detail "the check" makes "outcome: failed: the check"; an empty
    // detail drops the second colon too.
    tellStandardError(
        QStringLiteral("outcome: ") + outcome.word +
        (outcome.detail.isEmpty() ? QString() : QStringLiteral(": ") + outcome.detail));
    logLine(QStringLiteral("outcome: ") + outcome.logged);
}
