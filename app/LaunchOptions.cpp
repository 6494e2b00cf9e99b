/*
 * Splits the host's arguments into a map of keys and values. It is built in a local map, so the
 * caller's options change only once every check has passed.
 */
#include "app/LaunchOptions.h"

bool parseLaunchOptions(const QStringList &arguments, LaunchOptions &options)
{
    if (arguments.size() != 5)
        return false;

    const QStringList keys = {QStringLiteral("WebXmlPath"), QStringLiteral("WebPath"),
                              QStringLiteral("OutPath"), QStringLiteral("ReStart")};
    LaunchOptions parsed;
    for (auto argument = arguments.begin() + 1; argument != arguments.end(); ++argument) {
        // The first colon ends the key, so OutPath:C:\app gives the key OutPath and the value
        // C:\app, drive colon included.
        const int colon = argument->indexOf(QLatin1Char(':'));
        if (colon < 0)
            return false;
        const QString key = argument->left(colon);
        const QString value = argument->mid(colon + 1).trimmed();
        if (value.isEmpty() || !keys.contains(key) || parsed.contains(key))
            return false;
        parsed.insert(key, value);
    }
    for (const QString &key : keys) {
        if (!parsed.contains(key))
            return false;
    }
    options = parsed;
    return true;
}
