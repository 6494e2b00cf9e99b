#include "update/trust/RollbackFloor.h"

#include "update/base/InstallFile.h"
#include "update/base/ReservedName.h"
#include "update/base/StateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QStandardPaths>

namespace {

constexpr int formatVersion = 1;
// A writer holds the store's lock for a few milliseconds; one that died leaves it stale.
constexpr int storeLockWaitMs = 10000;

using Floors = QMap<QString, qint64>;

QString legacyDefaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/manifest-timestamps.json");
}

QString installFloorPath(const QString &installDir)
{
    return installDir + QLatin1Char('/') + QLatin1String(floorFileName);
}

// One spelling of the installation however it was named, so each has one store.
QString canonicalInstallDir(const QString &installDir)
{
    const QString canonical = QFileInfo(installDir).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(installDir).absoluteFilePath())
                               : canonical;
}

Floors readFloors(const QString &path)
{
    Floors floors;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return floors;
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    if (root.value(QStringLiteral("format")).toInt() != formatVersion)
        return floors;
    const QJsonObject manifests = root.value(QStringLiteral("manifests")).toObject();
    for (auto it = manifests.constBegin(); it != manifests.constEnd(); ++it) {
        // Stored as text: a JSON number loses precision past 2^53.
        bool ok = false;
        const qint64 value = it.value().toString().toLongLong(&ok);
        if (ok)
            floors.insert(it.key(), value);
    }
    return floors;
}

QByteArray encode(const Floors &floors)
{
    QJsonObject manifests;
    for (auto it = floors.constBegin(); it != floors.constEnd(); ++it)
        manifests.insert(it.key(), QString::number(it.value()));
    QJsonObject root;
    root.insert(QStringLiteral("format"), formatVersion);
    root.insert(QStringLiteral("manifests"), manifests);
    return QJsonDocument(root).toJson();
}

void raise(Floors &floors, const Floors &other)
{
    for (auto it = other.constBegin(); it != other.constEnd(); ++it) {
        if (!floors.contains(it.key()) || floors.value(it.key()) < it.value())
            floors.insert(it.key(), it.value());
    }
}

// The floors at path again, with the URL raised to timestamp; empty when it is already as high.
std::optional<QByteArray> raisedCopy(const QString &path, const QString &url, qint64 timestamp)
{
    Floors floors = readFloors(path);
    if (floors.contains(url) && floors.value(url) >= timestamp)
        return std::nullopt;
    floors.insert(url, timestamp);
    return encode(floors);
}

} // namespace

RollbackFloor::RollbackFloor(const QString &installDir, const QString &storeDir,
                             const QString &legacyPath)
    : m_installDir(installDir), m_storePath(cacheFilePath(storeDir, QStringLiteral("floors"),
                                                          canonicalInstallDir(installDir)))
{
    m_newest = readFloors(legacyPath.isEmpty() ? legacyDefaultPath() : legacyPath);
    raise(m_newest, readFloors(m_storePath));
    raise(m_newest, readFloors(installFloorPath(installDir)));
}

std::optional<qint64> RollbackFloor::newest(const QString &manifestUrl) const
{
    const auto it = m_newest.constFind(manifestUrl);
    if (it == m_newest.constEnd())
        return std::nullopt;
    return *it;
}

Result<> RollbackFloor::record(const QString &manifestUrl, qint64 timestamp)
{
    // Each place is raised where it is lower (a deleted cache leaves one behind the other), and
    // one that holds the time already is not touched: the lock itself would be a write.
    QStringList unwritten;
    if (raisedCopy(m_storePath, manifestUrl, timestamp)) {
        QDir().mkpath(QFileInfo(m_storePath).absolutePath());
        QLockFile lock(m_storePath + QStringLiteral(".lock"));
        if (!lock.tryLock(storeLockWaitMs)) {
            unwritten.append(m_storePath + QStringLiteral(" (its lock stays taken)"));
        } else if (const auto bytes = raisedCopy(m_storePath, manifestUrl, timestamp)) {
            if (const Result<> written = replaceStateFile(m_storePath, *bytes); !written)
                unwritten.append(written.problem());
        }
    }
    if (const auto bytes = raisedCopy(installFloorPath(m_installDir), manifestUrl, timestamp)) {
        if (const Result<> written =
                replaceInstallFile(m_installDir, QLatin1String(floorFileName), *bytes);
            !written)
            unwritten.append(written.problem());
    }
    if (!unwritten.isEmpty())
        return Result<>::failure(QStringLiteral("cannot record the manifest's signing time: ") +
                                 unwritten.join(QStringLiteral("; ")));
    if (!m_newest.contains(manifestUrl) || m_newest.value(manifestUrl) < timestamp)
        m_newest.insert(manifestUrl, timestamp);
    return Result<>::success();
}

QString RollbackFloor::places() const
{
    return installFloorPath(m_installDir) + QStringLiteral(" and ") + m_storePath;
}
