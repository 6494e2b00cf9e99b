#pragma once

#include "platform/files/InstallFolder.h"
#include "update/base/LocalPath.h"

#include <QString>

#include <memory>

// The installation a run works on, opened once: its top folder held by descriptor (a link at
// OutPath is followed here, once; the installation itself may be one), the path it was given
// (for the lines a person reads) and its canonical path (the key of its per-user state). Every
// folder below is walked from the top held here, so nothing put in place of OutPath later can turn
// the run elsewhere.
class Installation {
public:
    explicit Installation(const QString &path);
    Installation(const Installation &) = delete;
    Installation &operator=(const Installation &) = delete;

    // False when the folder is missing or is not a folder; top().walkError() says why.
    bool isOpen() const { return m_top.isOpen(); }
    const os::InstallFolder &top() const { return m_top; }
    const QString &path() const { return m_path; }
    // Every link resolved, "." and ".." gone; the absolute cleaned path where it cannot be
    // resolved.
    const QString &canonicalPath() const { return m_canonical; }

    // The folder at relative ("" or "." the top), "/"-separated, walked from the top held here.
    std::unique_ptr<os::InstallFolder>
    folder(const QString &relative,
           os::InstallFolder::Missing missing = os::InstallFolder::Missing::Stop) const;
    // The path a person reads for relative: path() and relative joined as every local path is
    // (LocalPath); path() for "" or ".".
    QString localPath(const QString &relative) const;

private:
    QString m_path;
    LocalPath m_join;
    QString m_canonical;
    os::InstallFolder m_top;
};
