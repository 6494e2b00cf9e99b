#pragma once

#include "update/base/Result.h"

#include <QByteArray>
#include <QString>

// Replaces the file named name at the top of installDir with bytes in one step, durably: written
// and flushed under a fresh reserved name created exclusively (so nothing that stands at a fixed
// name, such as a planted link, is ever opened for writing), renamed into place, the folder
// flushed, every step through the folder held open. On failure the old file still stands, or the
// new one without its folder flushed, and the problem names the step and the system's words.
Result<> replaceInstallFile(const QString &installDir, const QString &name,
                            const QByteArray &bytes);
