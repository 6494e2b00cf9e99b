/*
 * Keeps one record per installation, "waiting " and a process id: begin() writes the caller's,
 * waits() honours it only while that process runs, and end() deletes it.
 */
#include "update/install/WaitingUpdate.h"

#include "platform/process/OsProcess.h"
#include "platform/qt/ProcessControl.h"
#include "update/base/Installation.h"
#include "update/base/StateFile.h"

#include <QFile>

WaitingUpdate::WaitingUpdate(const Installation &installation, const QString &storeDir)
    : m_storePath(cacheFilePath(storeDir, QStringLiteral("waiting"), installation.canonicalPath()))
{}

bool WaitingUpdate::waits() const
{
    const std::optional<QByteArray> kept = readCheckedFile(m_storePath);
    if (!kept || !kept->startsWith("waiting "))
        return false;
    bool number = false;
    // The prefix is 8 characters, so "waiting 4312" gives 4312; a rest that is no number leaves
    // the flag false and counts as no wait.
    const os::ProcessId pid = kept->mid(8).toULong(&number);
    return number && !qtos::stillRunning({pid}).empty();
}

Result<> WaitingUpdate::begin() const
{
    return writeCheckedFile(m_storePath,
                            "waiting " + QByteArray::number(qulonglong(os::currentProcessId())));
}

void WaitingUpdate::end() const
{
    QFile::remove(m_storePath);
}
