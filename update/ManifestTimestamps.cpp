/*
 * Holds the newest timestamp per manifest URL in memory, loaded once by the constructor from a
 * JSON file. Lookups use only the map; recording a newer value rewrites the file from the whole
 * map, so the entries of other URLs are carried along.
 */
#include "update/ManifestTimestamps.h"

#include "update/StateFile.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace {

constexpr int formatVersion = 1;

QString defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/manifest-timestamps.json");
}

} // namespace

ManifestTimestamps::ManifestTimestamps(const QString &path)
    : m_path(path.isEmpty() ? defaultPath() : path)
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    // Broken JSON also ends here: its format reads as 0, and the map stays empty.
    if (root.value(QStringLiteral("format")).toInt() != formatVersion)
        return;
    const QJsonObject manifests = root.value(QStringLiteral("manifests")).toObject();
    for (auto it = manifests.constBegin(); it != manifests.constEnd(); ++it) {
        // Stored as text: a JSON number loses precision past 2^53.
        bool ok = false;
        // An entry that is not text, or not a whole number, is skipped without losing the others.
        const qint64 value = it.value().toString().toLongLong(&ok);
        if (ok)
            m_newest.insert(it.key(), value);
    }
}

std::optional<qint64> ManifestTimestamps::newest(const QString &manifestUrl) const
{
    const auto it = m_newest.constFind(manifestUrl);
    if (it == m_newest.constEnd())
        return std::nullopt;
    return *it;
}

bool ManifestTimestamps::record(const QString &manifestUrl, qint64 timestamp)
{
    const std::optional<qint64> known = newest(manifestUrl);
    // With 200 recorded, 150 returns true and changes nothing. True therefore does not mean the
    // timestamp was newer; a caller that must refuse older ones has to ask newest().
    if (known && *known >= timestamp)
        return true;
    m_newest.insert(manifestUrl, timestamp);

    QJsonObject manifests;
    for (auto it = m_newest.constBegin(); it != m_newest.constEnd(); ++it)
        manifests.insert(it.key(), QString::number(it.value()));
    QJsonObject root;
    root.insert(QStringLiteral("format"), formatVersion);
    root.insert(QStringLiteral("manifests"), manifests);
    const QByteArray bytes = QJsonDocument(root).toJson();

    return replaceStateFile(m_path, bytes);
}
