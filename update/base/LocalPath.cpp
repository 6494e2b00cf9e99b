/*
 * Lets QDir join "x", then cuts it off to keep the prefix.
 */
#include "update/base/LocalPath.h"

#include <QDir>

LocalPath::LocalPath(const QString &folder) : m_prefix(QDir(folder).filePath(QStringLiteral("x")))
{
    m_prefix.chop(1);
}
