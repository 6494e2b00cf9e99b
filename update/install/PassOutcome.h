#pragma once

// How a pass ended, for whoever decides which host runs afterwards.
enum class PassOutcome {
    Installed,    // every file is installed (on Windows, backups of mapped images may wait for the
                  // next start with their journal)
    NotInstalled, // nothing changed: the installation is the old release
    Interrupted,  // a journal is left that the next start finishes or undoes
};
