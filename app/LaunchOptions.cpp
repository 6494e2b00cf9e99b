#include "app/LaunchOptions.h"

std::optional<LaunchOptions> parseLaunchOptions(const QStringList &arguments)
{
    if (arguments.size() != 5)
        return std::nullopt;

    const QStringList keys = {QStringLiteral("WebXmlPath"), QStringLiteral("WebPath"),
                              QStringLiteral("OutPath"), QStringLiteral("ReStart")};
    LaunchOptions parsed;
    for (auto argument = arguments.begin() + 1; argument != arguments.end(); ++argument) {
        const int colon = argument->indexOf(QLatin1Char(':'));
        if (colon < 0)
            return std::nullopt;
        const QString key = argument->left(colon);
        const QString value = argument->mid(colon + 1).trimmed();
        if (value.isEmpty() || !keys.contains(key) || parsed.contains(key))
            return std::nullopt;
        parsed.insert(key, value);
    }
    for (const QString &key : keys) {
        if (!parsed.contains(key))
            return std::nullopt;
    }
    return parsed;
}
