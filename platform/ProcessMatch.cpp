/*
 * Compares whole names, ignoring case: Host.EXE equals host.exe, but host does not.
 */
#include "platform/ProcessMatch.h"

bool matchesExecutableName(const QString &processExeName, const QString &name)
{
    return QString::compare(processExeName, name, Qt::CaseInsensitive) == 0;
}
