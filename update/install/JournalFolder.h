#pragma once

#include "platform/files/InstallFolder.h"
#include "platform/qt/Paths.h"
#include "update/base/Installation.h"

#include <QString>

// The installation's folder at a journal path, for the steps that carry a journal out. Every
// action goes through the folder it happens in, walked from the installation's top by identity
// (os::InstallFolder): a link swapped in on the way since the journal was written cannot carry it
// out of the installation.

// The folder of the installation at relative ("" or "." for its top).
class JournalFolder : public os::InstallFolder {
public:
    JournalFolder(const Installation &installation, const QString &relative,
                  Missing missing = Missing::Stop)
        : os::InstallFolder(installation.top(),
                            qtos::nativePath(relative == QLatin1String(".") ? QString() : relative),
                            missing)
    {}
};
