#pragma once

#include <QByteArray>
#include <QString>

// A digest as the updater writes and compares it: the raw bytes as upper-case hexadecimal, two
// characters a byte ("D41D8CD9...").
QString digestText(const QByteArray &raw);
