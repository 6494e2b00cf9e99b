/*
 * Builds the number digit by digit, so "407" goes through 4, 40 and 407; other bytes end it.
 */
#include "update/base/DecimalNumber.h"

std::optional<qint64> decimalNumber(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}
