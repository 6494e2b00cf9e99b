#pragma once

#include <QByteArray>
#include <QString>

#include <string>

// A digest as the updater writes and compares it: the raw bytes as upper-case hexadecimal, two
// characters a byte ("D41D8CD9...").
QString digestText(const QByteArray &raw);
inline QString digestText(const std::string &raw)
{
    return digestText(QByteArray::fromRawData(raw.data(), int(raw.size())));
}
