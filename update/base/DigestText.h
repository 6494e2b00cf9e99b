#pragma once

#include <QByteArray>
#include <QString>

#include <string>

// A digest as the updater writes and compares it: the raw bytes as upper-case hexadecimal, two
// characters a byte ("D41D8CD9...").
QString digestText(const QByteArray &raw);
// The raw bytes of a digest written as hexadecimal (either case): how the manifest's digests are
// held inside the program.
inline QByteArray digestBytes(const QString &text)
{
    return QByteArray::fromHex(text.toLatin1());
}
// The MD5 of no bytes: a patch has nothing to start from there, and a removal of an empty file
// proves nothing about who made it.
constexpr char emptyFileMd5[] = "D41D8CD98F00B204E9800998ECF8427E";

inline QString digestText(const std::string &raw)
{
    return digestText(QByteArray::fromRawData(raw.data(), int(raw.size())));
}
