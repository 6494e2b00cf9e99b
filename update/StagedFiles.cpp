#include "update/StagedFiles.h"

#include "platform/FileReplace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace {

// The one definition of the reserved names: a prefix, six characters of the alphabet, a suffix.
// The generator, the matcher and the directory filter below all derive from these.
constexpr char namePrefix[] = ".upd-";
constexpr char nameSuffix[] = ".part";
constexpr char nameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int nameAlphabetSize = int(sizeof(nameAlphabet)) - 1;
constexpr int nameRandomLength = 6;

// Random names rarely clash: a clash is retried, and a run of clashes means the directory is not
// ours to write.
constexpr int nameAttempts = 64;

QString reservedName(const QString &dirPath)
{
    QString name = QLatin1String(namePrefix);
    for (int i = 0; i < nameRandomLength; ++i)
        name += QLatin1Char(nameAlphabet[QRandomGenerator::global()->bounded(nameAlphabetSize)]);
    return dirPath + QLatin1Char('/') + name + QLatin1String(nameSuffix);
}

QString reservedGlob()
{
    return QLatin1String(namePrefix) + QLatin1Char('*') + QLatin1String(nameSuffix);
}

QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Keeps the old bytes of target reachable under a reserved name: a second name where the file
// system allows it, a copy where it does not.
QString keepOldFile(const QString &target)
{
    const QString dirPath = QFileInfo(target).absolutePath();
    for (int i = 0; i < nameAttempts; ++i) {
        const QString backup = reservedName(dirPath);
        if (QFileInfo::exists(backup))
            continue;
        if (hardLink(target, backup) || QFile::copy(target, backup))
            return backup;
        if (!QFileInfo::exists(backup))
            return QString();
    }
    return QString();
}

} // namespace

StagedFiles::StagedFiles(const QStringList &listedPaths)
{
    for (const QString &path : listedPaths)
        m_listedPaths.insert(cleanAbsolute(path));
}

StagedFiles::~StagedFiles()
{
    discard();
}

bool StagedFiles::isReservedName(const QString &fileName)
{
    static const QRegularExpression pattern(
        QLatin1Char('^') + QRegularExpression::escape(QLatin1String(namePrefix)) +
        QLatin1Char('[') + QRegularExpression::escape(QLatin1String(nameAlphabet)) +
        QStringLiteral("]{%1}").arg(nameRandomLength) +
        QRegularExpression::escape(QLatin1String(nameSuffix)) + QLatin1Char('$'));
    return pattern.match(fileName).hasMatch();
}

void StagedFiles::removeLeftovers(const QString &dirPath)
{
    if (m_cleanedDirs.contains(dirPath))
        return;
    m_cleanedDirs.insert(dirPath);
    const QDir dir(dirPath);
    const QStringList names =
        dir.entryList({reservedGlob()}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        if (isReservedName(name) && !m_listedPaths.contains(cleanAbsolute(path)))
            QFile::remove(path);
    }
}

QString StagedFiles::stage(const QString &targetPath)
{
    const QString dirPath = QDir::cleanPath(QFileInfo(targetPath).absolutePath());
    removeLeftovers(dirPath);
    for (int i = 0; i < nameAttempts; ++i) {
        const QString path = reservedName(dirPath);
        QFile file(path);
        // NewOnly is O_CREAT|O_EXCL: never another's file, and the mode a plain create would give.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file.close();
            m_staged.push_back({path, targetPath});
            return path;
        }
        if (!file.exists())
            return QString(); // not a clash: the directory cannot take the file
    }
    return QString();
}

void StagedFiles::rollBack(const std::vector<Replaced> &replaced)
{
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
        if (it->backup.isEmpty())
            QFile::remove(it->target);
        else
            replaceFile(it->backup, it->target);
    }
}

bool StagedFiles::commit()
{
    std::vector<Replaced> replaced;
    bool ok = true;
    for (Staged &item : m_staged) {
        const QFileInfo target(item.target);
        QString backup;
        if (target.exists() || target.isSymLink()) {
            backup = keepOldFile(item.target);
            if (backup.isEmpty()) {
                ok = false;
                break;
            }
            QFile::setPermissions(item.staged, QFile::permissions(item.target));
        }
        if (!replaceFile(item.staged, item.target)) {
            if (!backup.isEmpty())
                QFile::remove(backup);
            ok = false;
            break;
        }
        item.staged.clear(); // now the target's own name
        replaced.push_back({item.target, backup});
    }
    if (ok) {
        for (const Replaced &r : replaced) {
            if (!r.backup.isEmpty())
                QFile::remove(r.backup);
        }
    } else {
        rollBack(replaced);
    }
    discard();
    return ok;
}

void StagedFiles::discard()
{
    for (const Staged &item : m_staged) {
        if (!item.staged.isEmpty())
            QFile::remove(item.staged);
    }
    m_staged.clear();
}
