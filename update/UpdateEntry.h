#pragma once

#include <QList>
#include <QString>

// One file to download: its manifest path, as written (the window shows it), and its expected
// digest in upper case.
struct UpdateEntry {
    QString path;
    QString md5;
};

inline bool operator==(const UpdateEntry &a, const UpdateEntry &b)
{
    return a.path == b.path && a.md5 == b.md5;
}

// The files that are missing or differ, without duplicates, ascending by UTF-16 code unit.
using UpdateList = QList<UpdateEntry>;
