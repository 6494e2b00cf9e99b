#include "update/base/InstallFile.h"

#include "platform/FileReplace.h"
#include "update/base/ReservedName.h"

#include <QFile>

bool replaceInstallFile(const QString &installDir, const QString &name, const QByteArray &bytes)
{
    // A clash of random names fails the write rather than writing through another's file; a kill
    // leaves a name of the staged pattern at the top, which the next start removes.
    const QString replacement = reservedName(installDir);
    QFile file(replacement);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    const bool written = file.write(bytes) == bytes.size() && flushToDisk(file);
    file.close();
    if (!written || !replaceFile(replacement, installDir + QLatin1Char('/') + name)) {
        QFile::remove(replacement);
        return false;
    }
    return flushDirectory(installDir);
}
