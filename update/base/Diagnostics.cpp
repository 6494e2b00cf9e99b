/*
 * One helper cleans and writes the line for both functions and returns it, so the log gets the
 * same text.
 */
#include "update/base/Diagnostics.h"

#include "platform/system/StandardError.h"
#include "update/base/LoggableText.h"
#include "update/base/RunLog.h"

namespace {

QString toldLine(const QString &text)
{
    const QString line = loggableLine(QStringLiteral("updater: ") + text);
    // Added after the cleaning, which would escape the newline.
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    os::writeStandardError(bytes.constData(), size_t(bytes.size()));
    return line;
}

} // namespace

void reportProblem(const QString &text)
{
    logLine(toldLine(text));
}

void tellStandardError(const QString &text)
{
    (void)toldLine(text);
}
