#pragma once

#include "update/base/Result.h"

#include <QByteArray>
#include <QString>

class Installation;
namespace os {
class InstallFolder;
}

// Replaces the file named name in folder (whose path, folderPath, names it in the diagnostic
// lines) with bytes in one step, durably: written and flushed under a fresh reserved name created
// exclusively (so nothing that stands at a fixed name, such as a planted link, is ever opened for
// writing), renamed into place, the folder flushed, every step through the folder held open. On
// failure the old file still stands, or the new one without its folder flushed, and the problem
// names the step and the system's words.
Result<> replaceFileIn(const os::InstallFolder &folder, const QString &folderPath,
                       const QString &name, const QByteArray &bytes);

// The same for a file at the top of the installation.
Result<> replaceInstallFile(const Installation &installation, const QString &name,
                            const QByteArray &bytes);
