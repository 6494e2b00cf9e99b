// Bytes in, split at NUL into an argument vector, the parsed command line out.
#include "app/LaunchOptions.h"

#include <QByteArrayList>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayList parts = QByteArray(reinterpret_cast<const char *>(data), int(size)).split('\0');
    parts.prepend("updater");
    std::vector<char *> argv;
    for (QByteArray &part : parts)
        argv.push_back(part.data());
    argv.push_back(nullptr);

    LaunchOptions options{{QStringLiteral("untouched"), QStringLiteral("yes")}};
    const bool ok = parseLaunchOptions(int(parts.size()), argv.data(), options);
    if (!ok) {
        if (options.size() != 1 ||
            options.value(QStringLiteral("untouched")) != QLatin1String("yes"))
            std::abort(); // a failed parse must leave the options as they were
        return 0;
    }
    if (parts.size() != 5 || options.size() != 4)
        std::abort();
    for (const QString &key : {QStringLiteral("WebXmlPath"), QStringLiteral("WebPath"),
                               QStringLiteral("OutPath"), QStringLiteral("ReStart")}) {
        const QString value = options.value(key);
        if (value.isEmpty() || value != value.trimmed())
            std::abort();
    }
    return 0;
}
