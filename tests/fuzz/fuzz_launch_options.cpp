// Bytes in, split at NUL into an argument list, the parsed command line out.
#include "app/LaunchOptions.h"

#include <QByteArrayList>

#include <cstdint>
#include <cstdlib>

// Aborts when parseLaunchOptions accepts a command line without exactly four options, or with one
// of the four named keys blank or untrimmed. A refusal is a normal outcome and ends the run
// quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayList parts =
        QByteArray(reinterpret_cast<const char *>(data), int(size)).split('\0');
    QStringList arguments{QStringLiteral("updater")};
    for (const QByteArray &part : parts)
        arguments.append(QString::fromLocal8Bit(part));

    const std::optional<LaunchOptions> parsed = parseLaunchOptions(arguments);
    if (!parsed)
        return 0;
    const LaunchOptions &options = *parsed;
    // The program name is counted, so an accepted input has three NULs: a, b, c, d.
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
