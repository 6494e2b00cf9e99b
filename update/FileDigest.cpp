#include "update/FileDigest.h"

#include <QCryptographicHash>
#include <QFile>

#include <memory>

QString fileMd5(const QString &filePath)
{
    QFile file(filePath);
    // Unbuffered: the 64 KiB buffer below is the only one, so every byte is copied once.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QString();

    constexpr qint64 bufferSize = 65536;
    const auto buffer = std::make_unique<char[]>(bufferSize);
    QCryptographicHash hash(QCryptographicHash::Md5);
    while (!file.atEnd()) {
        const qint64 got = file.read(buffer.get(), bufferSize);
        if (got <= 0)
            break;
        hash.addData(buffer.get(), int(got));
    }
    file.close();
    return QString::fromLatin1(hash.result().toHex()).toUpper();
}
