#pragma once

#include <QByteArray>

#include <optional>

// A whole number as the manifest and the signature's trusted comment write one: decimal digits
// only (no sign, no blanks, no exponent), at least one and at most 18, so that it and the sum of
// a few such are far within 64 bits. Empty for anything else.
std::optional<qint64> decimalNumber(const QByteArray &text);
