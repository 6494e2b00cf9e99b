/*
 * Tests each encoded form a manifest lists for one file the way a client would use it: fetch it,
 * compare size and SHA-256, then decode it and compare the result with the file's own digests. The
 * installed file is read once and serves as the reference for patches made from it. A form that
 * fails adds one line to the result and the next one is still checked, so one run shows the
 * problems of all forms. Decoding happens in memory, and nothing is written to disk.
 */
#include "EncodingCheck.h"
#include "Encodings.h"

#include "platform/files/Digest.h"
#include "update/base/DigestText.h"
#include "update/manifest/FileUrl.h"
#include "update/net/FormDecoder.h"
#include "update/net/Http.h"

#include <QFile>

#include <memory>
#include <new>
#include <vector>

namespace {

// The encoded bytes, at most one past their listed size: from the server, or from the folder the
// tool wrote them to (encodingsDir) before it is uploaded, or below a local base as served.
Result<QByteArray> fetchForm(const QString &base, const QString &encodingsDir,
                             const EncodedForm &form)
{
    if (isHttpUrl(base))
        return fetchUrl(fileUrl(base, form.href), form.size + 1);
    // With encodingsDir "/out", the href "updater-encodings/ab.zst" opens "/out/ab.zst"; any other
    // href is taken below base as it stands.
    const QString served = QLatin1String(encodingsFolder) + QLatin1Char('/');
    QFile file(!encodingsDir.isEmpty() && form.href.startsWith(served)
                   ? encodingsDir + QLatin1Char('/') + form.href.mid(served.size())
                   : base + QLatin1Char('/') + form.href);
    if (!file.open(QIODevice::ReadOnly))
        return Result<QByteArray>::failure(file.fileName() + QStringLiteral(": ") +
                                           file.errorString());
    // The extra byte shows a file that is too long without reading all of it: for a listed size of
    // 1000, a file of 5000 bytes gives 1001, which the caller reports as a wrong size.
    return file.read(form.size + 1);
}

// Whether the encoded bytes decode, against reference, to exactly the entry's file.
Result<> decodesToTheFile(const UpdateEntry &entry, const EncodedForm &form,
                          const QByteArray &encoded, const QByteArray &reference)
{
    // The size becomes the length of the output buffer; a negative one would turn into a huge
    // unsigned number there.
    if (entry.size < 0)
        return Result<>::failure(QStringLiteral("has encodings but lists no size"));
    // Declared before the decoder, which holds a pointer into it, so that it is destroyed after
    // the decoder. The size comes from the manifest, so running out of memory is reported as a
    // problem of this form instead of ending the tool.
    std::vector<char> output;
    try {
        output.resize(size_t(entry.size));
    } catch (const std::bad_alloc &) {
        return Result<>::failure(
            QStringLiteral("cannot hold the %1 bytes it decodes to").arg(entry.size));
    }
    const std::unique_ptr<FormDecoder> decoder =
        formDecoder(form.kind, reference, entry.size, output.data());
    // Both digests and the count grow as the decoder hands out pieces, so the decoded bytes need
    // no second pass.
    os::Digest md5(os::Digest::Kind::Md5), sha256(os::Digest::Kind::Sha256);
    qint64 decoded = 0;
    const Result<> fed = decoder->feed(encoded.constData(), size_t(encoded.size()),
                                       [&](const char *data, size_t size) {
                                           md5.add(data, size);
                                           sha256.add(data, size);
                                           decoded += qint64(size);
                                           return true;
                                       });
    if (!fed)
        return Result<>::failure(QStringLiteral("cannot be decoded: ") + fed.problem());
    // Input that breaks off early need not make feed fail, so the end of the encoding and the full
    // length are asked for separately.
    if (!decoder->finished() || decoded != entry.size)
        return Result<>::failure(
            QStringLiteral("decodes to %1 bytes, the file has %2").arg(decoded).arg(entry.size));
    // The MD5 must match in every case; the SHA-256 is compared only where the entry lists one.
    if (digestText(md5.finish()) != entry.md5 ||
        (!entry.sha256.isEmpty() && digestText(sha256.finish()) != entry.sha256))
        return Result<>::failure(QStringLiteral("decodes to other bytes than the file's"));
    return Result<>::success();
}

} // namespace

QStringList checkEncodings(const UpdateEntry &entry, const QString &filesBase,
                           const QString &encodingsDir, const QString &localPath)
{
    QStringList problems;
    QByteArray installed;
    QString installedMd5;
    QFile local(localPath);
    // A local file that cannot be opened is no problem in itself: without its MD5, patches that
    // name a base are checked by size and digest only.
    if (local.open(QIODevice::ReadOnly)) {
        installed = local.readAll();
        installedMd5 = digestText(
            os::Digest::of(os::Digest::Kind::Md5, installed.constData(), size_t(installed.size())));
    }
    for (const EncodedForm &form : entry.forms) {
        const bool patch = form.isPatch();
        const QString name = QLatin1String(form.element()) + QLatin1Char(' ') + form.href;
        const Result<QByteArray> fetched = fetchForm(filesBase, encodingsDir, form);
        // Without bytes there is nothing to compare, so this form ends here and the loop goes on
        // with the next.
        if (!fetched) {
            problems.append(entry.path + QStringLiteral(": ") + name + QStringLiteral(": ") +
                            fetched.problem());
            continue;
        }
        const QByteArray &bytes = fetched.value();
        QString why;
        const QString sha256 = digestText(
            os::Digest::of(os::Digest::Kind::Sha256, bytes.constData(), size_t(bytes.size())));
        // The cheap checks come first, and decoding is tried only on exactly the bytes the
        // manifest lists, so a decoding problem then points to the encoding itself and not to a
        // damaged or outdated copy. A patch from another base matches no branch and leaves why
        // empty, which counts as no problem.
        if (bytes.size() != form.size)
            why =
                QStringLiteral("%1 bytes, the manifest lists %2").arg(bytes.size()).arg(form.size);
        else if (sha256 != form.sha256)
            why =
                QStringLiteral("sha256 %1 differs from the manifest's %2").arg(sha256, form.sha256);
        else if (!patch)
            why = decodesToTheFile(entry, form, bytes, QByteArray()).problem();
        else if (installedMd5 == form.baseMd5)
            why = decodesToTheFile(entry, form, bytes, installed).problem();
        if (!why.isEmpty())
            problems.append(entry.path + QStringLiteral(": ") + name + QStringLiteral(": ") + why);
    }
    return problems;
}
