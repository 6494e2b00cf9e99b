// Bytes in, split at NUL into an argument list, the parsed command line out.
#include "app/LaunchOptions.h"

#include <QByteArrayList>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayList parts =
        QByteArray(reinterpret_cast<const char *>(data), int(size)).split('\0');
    QStringList arguments{QStringLiteral("updater")};
    for (const QByteArray &part : parts)
        arguments.append(QString::fromLocal8Bit(part));

    LaunchOptions options{{QStringLiteral("untouched"), QStringLiteral("yes")}};
    const bool ok = parseLaunchOptions(arguments, options);
    if (!ok) {
        if (options.size() != 1 ||
            options.value(QStringLiteral("untouched")) != QLatin1String("yes"))
            std::abort(); // a failed parse must leave the options as they were
        return 0;
    }
    if (arguments.size() != 5 || options.size() != 4)
        std::abort();
    for (const QString &key : {QStringLiteral("WebXmlPath"), QStringLiteral("WebPath"),
                               QStringLiteral("OutPath"), QStringLiteral("ReStart")}) {
        const QString value = options.value(key);
        if (value.isEmpty() || value != value.trimmed())
            std::abort();
    }
    return 0;
}
