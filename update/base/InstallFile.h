#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file named name at the top of installDir with bytes in one step, durably: written
// and flushed under a fresh reserved name created exclusively (so nothing that stands at a fixed
// name, such as a planted link, is ever opened for writing), renamed into place, the directory
// flushed. False when a step failed; the old file then still stands, or the new one without its
// directory flushed.
bool replaceInstallFile(const QString &installDir, const QString &name, const QByteArray &bytes);
