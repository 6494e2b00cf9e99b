#include "update/install/InstallMode.h"

#include "platform/FileMode.h"

#include <QFile>

namespace {

bool looksExecutable(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(4);
    return head == QByteArray("\x7f"
                              "ELF") ||
           head.startsWith("#!");
}

} // namespace

int installMode(int listedMode, const QString &stagedPath, const QString &targetPath, bool isHost)
{
    const int created = regularFileMode(stagedPath);
    if (created < 0)
        return -1;
    int mode = 0;
    if (listedMode >= 0) {
        mode = listedMode & 0777;
    } else if (const int old = regularFileMode(targetPath); old >= 0) {
        mode = old & 0777;
    } else {
        mode = created & 0777;
        if (looksExecutable(stagedPath))
            mode |= (mode & 0444) >> 2; // x wherever r: 0644 under umask 022 becomes 0755
    }
    if (isHost)
        mode |= 0100;
    return mode == created ? -1 : mode;
}
