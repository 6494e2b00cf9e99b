/*
 * Makes and recognises the updater's temporary file names. The generator and the exact matcher
 * share the same constants, so a generated name is always matched; the directory search narrows by
 * wildcard first and lets the matcher decide.
 */
#include "update/ReservedName.h"

#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace {

// The one definition of the pattern: the generator, the matcher and the directory filter below all
// derive from these.
constexpr char namePrefix[] = ".upd-";
constexpr char nameSuffix[] = ".part";
constexpr char nameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// sizeof counts the closing zero byte: 63 - 1 = 62, so bounded() yields indexes 0 to 61 and never
// picks that byte.
constexpr int nameAlphabetSize = int(sizeof(nameAlphabet)) - 1;
constexpr int nameRandomLength = 6;

} // namespace

QString reservedName(const QString &dirPath)
{
    QString name = QLatin1String(namePrefix);
    for (int i = 0; i < nameRandomLength; ++i)
        name += QLatin1Char(nameAlphabet[QRandomGenerator::global()->bounded(nameAlphabetSize)]);
    return dirPath + QLatin1Char('/') + name + QLatin1String(nameSuffix);
}

bool isReservedName(const QString &fileName)
{
    static const QRegularExpression pattern(
        QLatin1Char('^') + QRegularExpression::escape(QLatin1String(namePrefix)) +
        QLatin1Char('[') + QRegularExpression::escape(QLatin1String(nameAlphabet)) +
        QStringLiteral("]{%1}").arg(nameRandomLength) +
        QRegularExpression::escape(QLatin1String(nameSuffix)) + QLatin1Char('$'));
    return pattern.match(fileName).hasMatch();
}

QStringList reservedNamesIn(const QString &dirPath)
{
    const QString glob = QLatin1String(namePrefix) + QLatin1Char('*') + QLatin1String(nameSuffix);
    QStringList names;
    // The names start with a dot, so without Hidden they would be left out on Unix. The wildcard
    // is wider than the pattern: ".upd-abc.part" passes it but has three characters instead of six
    // and is dropped below.
    const QStringList candidates =
        QDir(dirPath).entryList({glob}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : candidates) {
        if (isReservedName(name))
            names.append(name);
    }
    return names;
}
