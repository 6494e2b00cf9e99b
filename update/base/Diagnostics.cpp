#include "update/base/Diagnostics.h"

#include "platform/system/StandardError.h"
#include "update/base/LoggableText.h"
#include "update/base/RunLog.h"

void reportProblem(const QString &text)
{
    const QString line = loggableLine(QStringLiteral("updater: ") + text);
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    os::writeStandardError(bytes.constData(), size_t(bytes.size()));
    logLine(line);
}
