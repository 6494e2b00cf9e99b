#include "update/base/Diagnostics.h"

#include <cstdio>

void reportProblem(const QString &text)
{
    const QByteArray line = "updater: " + text.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
