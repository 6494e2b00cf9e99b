#include "update/net/KeptResponse.h"

#include "update/base/StateFile.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>

#include <utility>

namespace {

constexpr quint32 magic = 0x55504452; // "UPDR"
constexpr quint32 formatVersion = 3;

// The file: a header (magic, version, URL, validators, body length) written by QDataStream, then
// the body's bytes as they are. The body is read in place, without copies.

} // namespace

KeptResponse::KeptResponse(const QString &url, const QString &cacheDir)
    : m_url(url), m_path(cacheFilePath(cacheDir, QStringLiteral("response"), url))
{}

bool KeptResponse::load()
{
    m_body.clear();
    m_validators = Validators();
    std::optional<QByteArray> payload = readCheckedFile(m_path);
    if (!payload)
        return false;
    QByteArray &bytes = *payload;
    const qsizetype payloadSize = bytes.size();
    QDataStream in(QByteArray::fromRawData(bytes.constData(), int(payloadSize)));
    in.setVersion(QDataStream::Qt_5_15);
    quint32 readMagic = 0, readVersion = 0;
    QString url;
    Validators validators;
    qint64 bodySize = -1;
    in >> readMagic >> readVersion >> url >> validators.etag >> validators.lastModified >> bodySize;
    const qint64 headerSize = in.device()->pos();
    if (in.status() != QDataStream::Ok || readMagic != magic || readVersion != formatVersion ||
        url != m_url || validators.isEmpty() || headerSize + bodySize != payloadSize)
        return false;
    bytes.remove(0, int(headerSize));
    m_body = bytes;
    m_validators = validators;
    return true;
}

void KeptResponse::forgetUnless(const QByteArray &body)
{
    if (body != m_body)
        m_body = QByteArray();
}

bool KeptResponse::save(const QByteArray &body, const Validators &validators)
{
    if (validators.isEmpty())
        return QFile::remove(m_path) || !QFileInfo::exists(m_path);
    if (body == m_body && validators.etag == m_validators.etag &&
        validators.lastModified == m_validators.lastModified)
        return true;
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_15);
        out << magic << formatVersion << m_url << validators.etag << validators.lastModified
            << qint64(body.size());
    }
    payload += body;
    // Handed over, not shared: the checksum is added in place, not to a copy of the manifest.
    if (!writeCheckedFile(m_path, std::move(payload)))
        return false;
    m_body = QByteArray();
    m_validators = validators;
    return true;
}
