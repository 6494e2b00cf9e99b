// Bytes in, the entry map and the message out, with the path rule applied to every entry.
#include "update/manifest/InstallPath.h"
#include "update/manifest/Manifest.h"

#include <QDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const QString installDir = QStringLiteral("/opt/app");
    const ManifestReading reading = readManifest(bytes, installDir);

    if (bool(reading) == reading.entries.isEmpty())
        std::abort();
    for (auto it = reading.entries.cbegin(); it != reading.entries.cend(); ++it) {
        // Whatever the manifest says, no accepted entry may name a file outside the directory.
        if (it.key().isEmpty() || it->path != it.key() || it->md5.isEmpty() ||
            it->md5 != it->md5.toUpper())
            std::abort();
        // In path order, each path once, and looked up where it stands.
        if ((it != reading.entries.cbegin() && !((it - 1).key() < it.key())) ||
            reading.entries.constFind(it.key()) != it)
            std::abort();
        if (!isInsideInstallDir(installDir, it.key()))
            std::abort();
        const QString local = QDir::cleanPath(installFilePath(installDir, it.key()));
        if (!local.startsWith(installDir + QLatin1Char('/')))
            std::abort();
        // An encoded form is offered only with the length it must decode to, within the bound,
        // at a plain relative address, with digests of the right shape.
        if (!it->forms.isEmpty() && it->size < 0)
            std::abort();
        if (it->forms.size() > maxEncodedForms)
            std::abort();
        for (const EncodedForm &form : it->forms) {
            if (form.href.isEmpty() || form.href.startsWith(QLatin1Char('/')) ||
                form.href.split(QLatin1Char('/')).contains(QLatin1String("..")) ||
                form.sha256.size() != 64 || form.isPatch() != (form.baseMd5.size() == 32) ||
                form.size < 0)
                std::abort();
        }
    }
    if (!reading.foundFiles() && !reading.message.isEmpty())
        std::abort();
    // The plain-path rule, on the bytes as text: a plain path is already in its one form and
    // stays inside any folder it is joined to.
    const QString text = QString::fromUtf8(bytes.left(4096));
    if (isPlainPath(text) &&
        (normalisedPath(text) != text || !isInsideInstallDir(installDir, text) ||
         QDir::cleanPath(installDir + QLatin1Char('/') + text) !=
             installDir + QLatin1Char('/') + text))
        std::abort();
    return 0;
}
