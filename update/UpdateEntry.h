#pragma once

#include <QList>
#include <QString>

// One file to download: its manifest path, as written (the window shows it), its expected digest
// in upper case and, where the manifest gives them, its SHA-256 (upper case), length and
// permission bits.
struct UpdateEntry {
    UpdateEntry(const QString &path = QString(), const QString &md5 = QString(),
                const QString &sha256 = QString(), qint64 size = -1, int mode = -1)
        : path(path), md5(md5), sha256(sha256), size(size), mode(mode)
    {}

    QString path;
    QString md5;
    QString sha256; // empty: not listed
    qint64 size;    // -1: not listed
    int mode;       // 0 to 0777; -1: not listed
};

inline bool operator==(const UpdateEntry &a, const UpdateEntry &b)
{
    return a.path == b.path && a.md5 == b.md5 && a.sha256 == b.sha256 && a.size == b.size &&
           a.mode == b.mode;
}

// The files that are missing or differ, without duplicates, ascending by UTF-16 code unit.
using UpdateList = QList<UpdateEntry>;
