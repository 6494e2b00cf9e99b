#pragma once

#include <QString>

// The one way a local path is made from a folder and a "/"-separated path relative to it: the
// folder as QDir joins a name to it ("dir" and "dir/" both give "dir/name", "/" gives "/name",
// "." gives "./name"), then the relative path as it stands, cleaned of nothing (the caller's
// path is already in its one form). The check, the pass and every line name a file this way.
class LocalPath {
public:
    explicit LocalPath(const QString &folder);

    // The local path of relative, in a string of its own length: a sum of two strings keeps
    // room to grow, up to as much again, and a release of 200,000 files keeps a path of each.
    QString of(const QString &relative) const
    {
        QString path;
        path.reserve(m_prefix.size() + relative.size());
        return path.append(m_prefix).append(relative);
    }

private:
    QString m_prefix; // what QDir puts before any relative name, its "/" included
};
