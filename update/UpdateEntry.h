#pragma once

#include <QList>
#include <QString>

// A form of a file that the manifest offers besides the whole file, smaller on the wire: a zstd
// copy of its bytes, or a patch that turns an older release's file into it (a zstd one, or an
// lzpatch: bsdiff's layout in LZMA2, made for programs).
struct EncodedForm {
    enum Kind { Compressed, Patch, LzPatch };
    Kind kind = Compressed;
    bool isPatch() const { return kind != Compressed; }
    // The manifest's element of each kind, in Kind's order: <zstd>, <patch>, <lzpatch>.
    static constexpr const char *elements[] = {"zstd", "patch", "lzpatch"};
    const char *element() const { return elements[kind]; }
    QString href;    // relative to WebPath, like a manifest path
    qint64 size = 0; // of the encoded bytes
    QString sha256;  // of the encoded bytes, upper case
    QString baseMd5; // a patch's: the MD5 of the file it applies to, upper case

    bool operator==(const EncodedForm &o) const
    {
        return kind == o.kind && href == o.href && size == o.size && sha256 == o.sha256 &&
               baseMd5 == o.baseMd5;
    }
};

// One file of a release as the manifest lists it: its manifest path, as written (the window shows
// it), its expected digest in upper case and, where the manifest gives them, its SHA-256 (upper
// case), length, permission bits and smaller forms. What a check finds of the installed file is
// the plan's (UpdatePlan).
struct UpdateEntry {
    UpdateEntry(const QString &path = QString(), const QString &md5 = QString(),
                const QString &sha256 = QString(), qint64 size = -1, int mode = -1)
        : path(path), md5(md5), sha256(sha256), size(size), mode(mode)
    {}

    QString path;
    QString md5;
    QString sha256;           // empty: not listed
    qint64 size;              // -1: not listed
    int mode;                 // 0 to 0777; -1: not listed
    QList<EncodedForm> forms; // in the manifest's order; only where size is listed
};

inline bool operator==(const UpdateEntry &a, const UpdateEntry &b)
{
    return a.path == b.path && a.md5 == b.md5 && a.sha256 == b.sha256 && a.size == b.size &&
           a.mode == b.mode && a.forms == b.forms;
}

// The files that are missing or differ, without duplicates, ascending by UTF-16 code unit.
using UpdateList = QList<UpdateEntry>;
