#pragma once

#include <QHash>
#include <QSet>
#include <QString>

// Which entries of an installation are reached through a link or junction that leads out of it.
// The text of a path cannot tell: "data/x" is outside when "data" links to /elsewhere, and
// "data/../x" is wherever the link's parent is. The installation directory itself may be a link;
// it is resolved once, and what lies below it must resolve inside it.
class LinkContainment {
public:
    explicit LinkContainment(const QString &installDir);

    // True when a directory on the way to the manifest path's file exists and resolves outside
    // the installation directory, or is a link to nothing (whatever it names would be made
    // elsewhere). Each directory is looked at once per object: make a new one to look again.
    bool leadsOutside(const QString &manifestPath) { return wayTo(manifestPath) == Way::Outside; }

    enum class Way {
        Inside,  // every directory on the way exists and lies inside
        Outside, // as for leadsOutside
        Missing, // a directory on the way does not exist (yet): no file can stand there
    };
    Way wayTo(const QString &manifestPath);

private:
    // The way to a file in entryDir, a directory below the installation as written.
    Way wayBelow(const QString &entryDir);
    bool resolvesOutside(const QString &localDir) const;

    QString m_installDir;
    QString m_resolvedRoot;         // canonical, without a trailing "/"
    QHash<QString, bool> m_outside; // directory below the installation, as joined -> answer
    QSet<QString> m_insideDirs;     // an entry's directory, as written, whose whole way is inside
    QSet<QString> m_missingDirs;    // an entry's directory, as written, that does not exist
    // The directory of the entry asked for last, and its answer: entries come in path order, and
    // most share the directory of the one before.
    QString m_lastDir;
    Way m_lastWay = Way::Inside;
};
