#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <vector>

// The files of one download pass, each staged in its target's own directory (so the final move is
// a rename on one file system) under the reserved name pattern ".upd-XXXXXX.part". Until commit
// succeeds no target changes; whatever is not committed is removed when the object goes.
//
// Names of the reserved pattern are never release files: a staged file left by a killed run is
// removed by the next pass from each directory it stages into, unless a release lists that name.
class StagedFiles {
public:
    // listedPaths: the local paths of every file of the release, never removed as leftovers.
    explicit StagedFiles(const QStringList &listedPaths);
    ~StagedFiles();
    StagedFiles(const StagedFiles &) = delete;
    StagedFiles &operator=(const StagedFiles &) = delete;

    // Creates a new empty staged file for targetPath, exclusively, after removing leftovers of
    // earlier runs from its directory. Returns its path, or empty text when it cannot be created.
    QString stage(const QString &targetPath);

    // Moves every staged file over its target, in staging order, each first given the permissions
    // of the file it replaces. All or nothing: when a move fails, the targets already replaced get
    // their old bytes back and new ones are removed. The old files stay reachable under reserved
    // names until every move is through, then those names are removed.
    bool commit();

    // Removes every staged file that has not been committed.
    void discard();

    // True for a file name of the reserved pattern.
    static bool isReservedName(const QString &fileName);

private:
    struct Staged {
        QString staged;
        QString target;
    };
    struct Replaced {
        QString target;
        QString backup; // empty when the target did not exist before
    };

    void removeLeftovers(const QString &dirPath);
    void rollBack(const std::vector<Replaced> &replaced);

    QSet<QString> m_listedPaths;
    QSet<QString> m_cleanedDirs;
    std::vector<Staged> m_staged;
};
