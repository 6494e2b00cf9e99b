#pragma once

#include <QMap>
#include <QString>

#include <optional>

// The newest signing time accepted for each manifest URL, kept per user, so that a server cannot
// hand back an older signed manifest (and the older release it lists) once a newer one was seen.
class ManifestTimestamps {
public:
    // Reads the state file at path; empty path: the user's file under AppLocalDataLocation. A
    // missing or unreadable file means nothing was recorded yet.
    explicit ManifestTimestamps(const QString &path = QString());

    std::optional<qint64> newest(const QString &manifestUrl) const;

    // Remembers timestamp for the URL when it is newer, and rewrites the file in one step; false
    // when the file could not be written.
    bool record(const QString &manifestUrl, qint64 timestamp);

    QString path() const { return m_path; }

private:
    QString m_path;
    QMap<QString, qint64> m_newest;
};
