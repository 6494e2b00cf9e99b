#pragma once

#include <QString>

class QSettings;

// The key of the don't-ask-again check box in the preferences file.
inline const char preferencePromptKey[] = "default/UpgradePrompt";

// Returns a new settings object, never null, on the INI file at path (UTF-8), owned by the caller,
// who deletes it right after one read or write so nothing is cached. An empty path means "data.ini"
// beside the executable. A missing file is created empty first; a failure to create it is not
// reported, and reads then find nothing while writes are lost.
QSettings *openPreferences(QString path);
