#include "update/base/ReservedName.h"

#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace {

// The one definition of the staged pattern: the generator, the matchers and the directory filter
// below all derive from these.
constexpr char namePrefix[] = ".upd-";
constexpr char nameSuffix[] = ".part";
constexpr char nameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int nameAlphabetSize = int(sizeof(nameAlphabet)) - 1;
constexpr int nameRandomLength = 6;

QRegularExpression stagedPattern(QRegularExpression::PatternOptions options)
{
    return QRegularExpression(
        QLatin1Char('^') + QRegularExpression::escape(QLatin1String(namePrefix)) +
            QLatin1Char('[') + QRegularExpression::escape(QLatin1String(nameAlphabet)) +
            QStringLiteral("]{%1}").arg(nameRandomLength) +
            QRegularExpression::escape(QLatin1String(nameSuffix)) + QLatin1Char('$'),
        options);
}

// A name as Windows compares it: trailing dots and spaces dropped, letter case folded.
QString windowsForm(QString name)
{
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    return name.toLower();
}

} // namespace

QString freshReservedName()
{
    QString name = QLatin1String(namePrefix);
    for (int i = 0; i < nameRandomLength; ++i)
        name += QLatin1Char(nameAlphabet[QRandomGenerator::global()->bounded(nameAlphabetSize)]);
    return name + QLatin1String(nameSuffix);
}

QString reservedName(const QString &dirPath)
{
    return dirPath + QLatin1Char('/') + freshReservedName();
}

bool isReservedName(const QString &fileName)
{
    static const QRegularExpression pattern = stagedPattern(QRegularExpression::NoPatternOption);
    return pattern.match(fileName).hasMatch();
}

bool isReservedPath(const QString &manifestPath, bool anySystem)
{
#ifdef _WIN32
    anySystem = true;
#endif
    // Every manifest entry comes through here, and nearly none bears the prefix. Case folding
    // changes letters only, so a '.' four places before a '-' is what any spelling of it needs:
    // that is looked for first, without folding anything.
    const int prefixLength = int(sizeof(namePrefix)) - 1;
    bool mayBear = false;
    for (int at = manifestPath.indexOf(QLatin1Char('-'), prefixLength - 1); at >= 0 && !mayBear;
         at = manifestPath.indexOf(QLatin1Char('-'), at + 1))
        mayBear = manifestPath.at(at - prefixLength + 1) == QLatin1Char('.');
    if (!mayBear || !manifestPath.contains(QLatin1String(namePrefix), Qt::CaseInsensitive))
        return false;
    static const QRegularExpression folded =
        stagedPattern(QRegularExpression::CaseInsensitiveOption);
    const QString cleaned =
        QDir::cleanPath(QString(manifestPath).replace(QLatin1Char('\\'), QLatin1Char('/')));
    const QString name = cleaned.mid(cleaned.lastIndexOf(QLatin1Char('/')) + 1);
    const QString form = anySystem ? windowsForm(name) : name;
    if (anySystem ? folded.match(form).hasMatch() : isReservedName(form))
        return true;
    if (cleaned.contains(QLatin1Char('/')))
        return false; // the fixed names are reserved at the top alone
    for (const char *fixed :
         {journalFileName, journalReplacementName, lockFileName, floorFileName, cohortFileName}) {
        if (form == QLatin1String(fixed))
            return true;
    }
    return false;
}
