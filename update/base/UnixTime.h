#pragma once

#include <QString>

// Unix seconds as every line and manifest writes a time: ISO 8601 in UTC to the second
// ("2026-12-20T09:00:00Z").
QString isoTime(qint64 unixSeconds);
