#include "update/trust/RollbackFloor.h"

#include "update/base/InstallFile.h"
#include "update/base/Installation.h"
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

// A floor file holds a signing time per manifest URL: a few hundred bytes, never megabytes.
constexpr qint64 maxFloorFileBytes = 1024 * 1024;

Floors floorsIn(const std::optional<QByteArray> &bytes)
{
    Floors floors;
    if (!bytes)
        return floors;
    const QJsonObject root = QJsonDocument::fromJson(*bytes).object();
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

Floors readFloors(const QString &path)
{
    return floorsIn(readBoundedFile(path, maxFloorFileBytes));
}

// Through the installation's top, where a writer of the installation may plant anything.
Floors readInstallationFloors(const Installation &installation)
{
    return floorsIn(
        readBoundedFile(installation.top(), QLatin1String(floorFileName), maxFloorFileBytes));
}

// The floors again, with the URL raised to timestamp (or set to it, lower); empty when it is
// already as high (or the same).
std::optional<QByteArray> raised(Floors floors, const QString &url, qint64 timestamp,
                                 bool lower = false)
{
    if (floors.contains(url) &&
        (lower ? floors.value(url) == timestamp : floors.value(url) >= timestamp))
        return std::nullopt;
    floors.insert(url, timestamp);
    return encode(floors);
}

} // namespace

RollbackFloor::RollbackFloor(const Installation &installation, const QString &storeDir,
                             const QString &legacyPath)
    : m_installation(installation),
      m_storePath(cacheFilePath(storeDir, QStringLiteral("floors"), installation.canonicalPath()))
{
    m_newest = readFloors(legacyPath.isEmpty() ? legacyDefaultPath() : legacyPath);
    raise(m_newest, readFloors(m_storePath));
    raise(m_newest, readInstallationFloors(installation));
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
    return write(manifestUrl, timestamp, false);
}

Result<> RollbackFloor::reset(const QString &manifestUrl, qint64 timestamp)
{
    return write(manifestUrl, timestamp, true);
}

Result<> RollbackFloor::write(const QString &manifestUrl, qint64 timestamp, bool lower)
{
    // Each place is raised where it is lower (a deleted cache leaves one behind the other), and
    // one that holds the time already is not touched: the lock itself would be a write.
    QStringList unwritten;
    if (raised(readFloors(m_storePath), manifestUrl, timestamp, lower)) {
        QDir().mkpath(QFileInfo(m_storePath).absolutePath());
        QLockFile lock(m_storePath + QStringLiteral(".lock"));
        if (!lock.tryLock(storeLockWaitMs)) {
            unwritten.append(m_storePath + QStringLiteral(" (its lock stays taken)"));
        } else if (const auto bytes =
                       raised(readFloors(m_storePath), manifestUrl, timestamp, lower)) {
            if (const Result<> written = replaceStateFile(m_storePath, *bytes); !written)
                unwritten.append(written.problem());
        }
    }
    if (const auto bytes =
            raised(readInstallationFloors(m_installation), manifestUrl, timestamp, lower)) {
        if (const Result<> written =
                replaceInstallFile(m_installation, QLatin1String(floorFileName), *bytes);
            !written)
            unwritten.append(written.problem());
    }
    if (!unwritten.isEmpty())
        return Result<>::failure(QStringLiteral("cannot record the manifest's signing time: ") +
                                 unwritten.join(QStringLiteral("; ")));
    if (lower || !m_newest.contains(manifestUrl) || m_newest.value(manifestUrl) < timestamp)
        m_newest.insert(manifestUrl, timestamp);
    return Result<>::success();
}

QString RollbackFloor::places() const
{
    return m_installation.localPath(QLatin1String(floorFileName)) + QStringLiteral(" and ") +
           m_storePath;
}
