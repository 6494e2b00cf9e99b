#pragma once

#include <QString>

// A count as a person writes it in a line: "1 file", "2 files", "0 files".
inline QString counted(qint64 count, const char *one, const char *many)
{
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(count == 1 ? one : many);
}
