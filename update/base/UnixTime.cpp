/*
 * Turns Unix seconds into ISO text in UTC, whatever the local zone.
 */
#include "update/base/UnixTime.h"

#include <QDateTime>

QString isoTime(qint64 unixSeconds)
{
    return QDateTime::fromSecsSinceEpoch(unixSeconds, Qt::UTC).toString(Qt::ISODate);
}
