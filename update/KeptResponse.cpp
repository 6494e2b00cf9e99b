/*
 * Keeps the last response body of a URL on disk together with its validators, one file per URL.
 * The file is a serialised payload followed by its SHA-256 sum. Loading checks the sum before it
 * parses anything, and fills the members only when every field fits; saving updates them only
 * after the file is committed.
 */
#include "update/KeptResponse.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

constexpr quint32 magic = 0x55504452; // "UPDR"
constexpr quint32 formatVersion = 1;

QByteArray checksum(const QByteArray &payload)
{
    return QCryptographicHash::hash(payload, QCryptographicHash::Sha256);
}

} // namespace

KeptResponse::KeptResponse(const QString &url, const QString &cacheDir) : m_url(url)
{
    const QString dir = cacheDir.isEmpty()
                            ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
                            : cacheDir;
    // 32 hex digits are half of the digest. The full URL is stored in the payload as well, and
    // load compares it.
    const QByteArray name =
        QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    m_path =
        dir + QStringLiteral("/response-") + QString::fromLatin1(name) + QStringLiteral(".cache");
}

bool KeptResponse::load()
{
    m_body.clear();
    m_validators = Validators();
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    const int sumSize = int(checksum(QByteArray()).size());
    // The size is tested first, as the last 32 bytes are split off as the sum; a shorter file
    // cannot hold one.
    if (bytes.size() < sumSize || checksum(bytes.chopped(sumSize)) != bytes.right(sumSize))
        return false;
    QDataStream in(bytes.chopped(sumSize));
    // Fixed for reading and writing alike, so the layout does not change with the Qt release in
    // use.
    in.setVersion(QDataStream::Qt_5_15);
    quint32 readMagic = 0, readVersion = 0;
    QString url;
    Validators validators;
    QByteArray body;
    in >> readMagic >> readVersion >> url >> validators.etag >> validators.lastModified >> body;
    if (in.status() != QDataStream::Ok || !in.atEnd() || readMagic != magic ||
        readVersion != formatVersion || url != m_url || validators.isEmpty())
        return false;
    m_body = body;
    m_validators = validators;
    return true;
}

bool KeptResponse::save(const QByteArray &body, const Validators &validators)
{
    // load refuses an entry without validators, so the old file is removed rather than rewritten.
    if (validators.isEmpty())
        return QFile::remove(m_path) || !QFileInfo::exists(m_path);
    if (body == m_body && validators.etag == m_validators.etag &&
        validators.lastModified == m_validators.lastModified)
        return true;
    QByteArray payload;
    {
        // The inner scope ends the stream before the sum is appended to the array it writes into.
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_15);
        out << magic << formatVersion << m_url << validators.etag << validators.lastModified
            << body;
    }
    payload += checksum(payload);
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(payload) != payload.size() || !file.commit())
        return false;
    m_body = body;
    m_validators = validators;
    return true;
}
