#include "app/ToolkitOptions.h"

namespace {

// The options Qt's application objects and its X11 plugin take for themselves.
const QStringList withValue{QStringLiteral("platform"),        QStringLiteral("platformpluginpath"),
                            QStringLiteral("platformtheme"),   QStringLiteral("plugin"),
                            QStringLiteral("qwindowgeometry"), QStringLiteral("geometry"),
                            QStringLiteral("qwindowicon"),     QStringLiteral("icon"),
                            QStringLiteral("qwindowtitle"),    QStringLiteral("title"),
                            QStringLiteral("display"),         QStringLiteral("name"),
                            QStringLiteral("style"),           QStringLiteral("stylesheet"),
                            QStringLiteral("session"),         QStringLiteral("visual")};
// With "=" attached, as in -sync=1, these names no longer count as toolkit options and stay in the
// arguments.
const QStringList withoutValue{QStringLiteral("reverse"),     QStringLiteral("widgetcount"),
                               QStringLiteral("testability"), QStringLiteral("nograb"),
                               QStringLiteral("dograb"),      QStringLiteral("sync")};
// The only ones Qt also reads written as NAME=VALUE (QApplication's own).
const QStringList withJoinedValue{QStringLiteral("style"), QStringLiteral("stylesheet")};

} // namespace

ToolkitOptions readToolkitOptions(const QStringList &commandLine)
{
    ToolkitOptions read;
    const int argc = commandLine.size();
    for (int i = 0; i < argc; ++i) {
        const QString &argument = commandLine.at(i);
        if (i == 0 || !argument.startsWith(QLatin1Char('-'))) {
            read.arguments.append(argument);
            continue;
        }
        QString option = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        QString value;
        bool hasValue = false;
        const int equals = option.indexOf(QLatin1Char('='));
        if (equals > 0) {
            value = option.mid(equals + 1);
            option.truncate(equals);
            hasValue = true;
        }
        if (withValue.contains(option) && (!hasValue || withJoinedValue.contains(option))) {
            if (!hasValue && i + 1 < argc)
                value = commandLine.at(++i);
            if (option == QLatin1String("platform"))
                read.platform = value;
            else if (option == QLatin1String("display"))
                read.display = value;
        } else if (!withoutValue.contains(option) || hasValue) {
            read.arguments.append(argument);
        }
    }
    return read;
}
