#include "update/net/FileTransfer.h"

#include "platform/FileReplace.h"
#include "update/base/BodyLimits.h"
#include "update/base/DigestText.h"
#include "update/net/HeaderLine.h"
#include "update/net/ProxyName.h"

#include <QFile>

#include <ctime>

namespace {

// How much a file writes before it asks for those bytes to go to disk.
constexpr qint64 writebackChunk = 8 * 1024 * 1024;
// The largest installed file a patch is applied to: its bytes are read into memory, so that a file
// truncated meanwhile cannot fault a mapping; a larger base takes the next form.
constexpr qint64 maxPatchBaseBytes = 512 * 1024 * 1024;
// The most the bases of all patches in flight may hold together; a patch past it gives way to the
// next form.
constexpr qint64 maxBasesHeld = 1024 * 1024 * 1024;
// How much of a patch's base its digest takes between looks at whether it is still wanted.
constexpr qint64 baseDigestStep = 4 * 1024 * 1024;
// A Last-Modified this much older than the response's Date can no longer change unseen within
// the clock's resolution, so it may guard a resume.
constexpr std::time_t settledLastModifiedSeconds = 60;

// "bytes FIRST-LAST/TOTAL" of a 206; false when it is not that shape. total is -1 for "*".
bool parseContentRange(const QByteArray &value, qint64 &first, qint64 &total)
{
    const QByteArray v = value.trimmed();
    if (!v.startsWith("bytes "))
        return false;
    const int dash = v.indexOf('-'), slash = v.indexOf('/');
    if (dash < 0 || slash < dash)
        return false;
    bool ok = false;
    first = v.mid(6, dash - 6).trimmed().toLongLong(&ok);
    if (!ok)
        return false;
    const QByteArray t = v.mid(slash + 1).trimmed();
    if (t == "*") {
        total = -1;
        return true;
    }
    total = t.toLongLong(&ok);
    return ok;
}

} // namespace

QString FileTransfer::failure(CURLcode code) const
{
    QString why;
    if (!response.refused.isEmpty())
        why = response.refused;
    else if (!response.decodeFailed.isEmpty())
        why = QStringLiteral("cannot be decoded: ") + response.decodeFailed;
    else if (response.overflowed)
        why = QStringLiteral("more than the listed %1 bytes arrived").arg(wireSize());
    else if (!response.writeFailed.isEmpty())
        why = response.writeFailed;
    else if (code != CURLE_OK)
        why = QString::fromUtf8(error[0] ? error : curl_easy_strerror(code)) +
              throughProxy(sourceUrl());
    return sourceUrl() + QStringLiteral(": ") + why;
}

QString FileTransfer::fileFailure(const QString &what, const os::Status &status) const
{
    return request.filePath + QStringLiteral(": ") + what + QStringLiteral(": ") +
           QString::fromStdString(status.text());
}

// The file cut to the bytes the digests hold (a failed write may have left more); the next byte
// is written after them.
bool FileTransfer::truncateTo(qint64 length)
{
    // A mapped file keeps its length: the decoder writes over whatever lies past the bytes held.
    if (output)
        return true;
    const os::Status cut = request.file->truncate(std::uint64_t(length));
    if (!cut)
        response.writeFailed = fileFailure(QStringLiteral("cannot be cut to the bytes held"), cut);
    return bool(cut);
}

bool FileTransfer::restartFromZero()
{
    md5.reset();
    sha256.reset();
    wireSha256.reset();
    received = 0;
    wire = 0;
    writebackFrom = 0;
    ifRange.clear();
    if (decoder)
        decoder->restart();
    return truncateTo(0);
}

// Sets the transfer up for the form at source, from byte 0 with nothing counted against it. An
// empty answer when it can be fetched, else why not (a patch's base that changed since the check,
// or is too large to hold, alone or beside the bases of the other patches in flight).
QString FileTransfer::beginSource()
{
    releaseDecoder();
    attempts = 0;
    withoutProgress = 0;
    mostWire = 0;
    counted = 0;
    restartedAfterMismatch = false;
    if (!restartFromZero())
        return response.writeFailed;
    setRequestUrl(handle.get(), sourceUrl());
    if (!encodedNow())
        return QString();
    const EncodedSource &form = encodedSource();
    QByteArray base;
    if (!form.basePath.isEmpty()) {
        QFile file(form.basePath);
        if (!file.open(QIODevice::ReadOnly) || file.size() > maxPatchBaseBytes)
            return form.basePath + QStringLiteral(": cannot be read whole as a patch's base");
        if (basesHeld && *basesHeld + file.size() > maxBasesHeld)
            return form.basePath + QStringLiteral(": the bases of the patches in flight already "
                                                  "hold as much memory as the updater allows");
        base = file.readAll();
        baseHeld = base.size();
        if (basesHeld)
            *basesHeld += baseHeld;
        if (base.size() != file.size())
            return form.basePath + QStringLiteral(" changed while it was read");
        baseMd5Abandoned = std::make_shared<std::atomic<bool>>(false);
        baseMd5 = std::async(std::launch::async, [base, abandoned = baseMd5Abandoned] {
            QCryptographicHash md5(QCryptographicHash::Md5);
            for (qint64 at = 0; at < base.size(); at += baseDigestStep) {
                if (*abandoned)
                    return QString();
                md5.addData(base.constData() + at, int(qMin(baseDigestStep, base.size() - at)));
            }
            return digestText(md5.result());
        });
    }
    output = std::make_unique<MappedOutput>(*request.file, request.size);
    if (!output->ok())
        return fileFailure(QStringLiteral("cannot be given its %1 bytes on the disk to decode into")
                               .arg(request.size),
                           output->status());
    decoder = std::make_unique<ZstdDecoder>(base, request.size, output->data());
    return QString();
}

QString FileTransfer::baseChanged()
{
    if (baseMd5.valid())
        baseMd5Found = baseMd5.get();
    if (baseMd5Found.isEmpty() || baseMd5Found == encodedSource().baseMd5)
        return QString();
    return encodedSource().basePath +
           QStringLiteral(" changed since the check: md5 %1, the patch applies to %2")
               .arg(baseMd5Found, encodedSource().baseMd5);
}

// Decides whether the body of the current response may go into the file: a 200 starts it again
// from 0 (and its validators may guard a later resume), a 206 continues it only where its range
// starts at the bytes held. Anything else is refused.
bool FileTransfer::judgeResponse()
{
    response.judged = true;
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
        if (wire > 0 && !restartFromZero())
            return false;
        const QByteArray &etag = response.etag;
        if (!etag.isEmpty() && !etag.startsWith("W/")) {
            ifRange = etag;
        } else if (!response.lastModified.isEmpty() && !response.date.isEmpty()) {
            const std::time_t modified = curl_getdate(response.lastModified.constData(), nullptr);
            const std::time_t date = curl_getdate(response.date.constData(), nullptr);
            if (modified >= 0 && date >= 0 && modified <= date - settledLastModifiedSeconds)
                ifRange = response.lastModified;
        }
        return true;
    }
    if (status == 206) {
        qint64 first = -1, total = -1;
        if (parseContentRange(response.contentRange, first, total) && first == wire &&
            (wireSize() < 0 || total == wireSize()))
            return true;
        response.rangeRefused = true;
        response.refused =
            QStringLiteral("the server sent the range \"%1\" where byte %2 was asked")
                .arg(QString::fromLatin1(response.contentRange))
                .arg(wire);
        return false;
    }
    if (status == 416)
        response.rangeRefused = true;
    response.refused = QStringLiteral("HTTP status %1").arg(status);
    return false;
}

size_t FileTransfer::onHeader(char *data, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<FileTransfer *>(userData);
    const HeaderLine header = parseHeaderLine(data, size * count);
    if (header.statusLine)
        t->response = FileTransfer::Response();
    else if (header.name == "etag")
        t->response.etag = header.value;
    else if (header.name == "last-modified")
        t->response.lastModified = header.value;
    else if (header.name == "date")
        t->response.date = header.value;
    else if (header.name == "content-range")
        t->response.contentRange = header.value;
    return size * count;
}

// Writes whole-file bytes into the file, then counts them.
bool FileTransfer::take(const char *data, size_t size)
{
    if (!fitsLimit(received, size, request.size)) {
        response.overflowed = true;
        return false;
    }
    if (const os::Status written = request.file->writeAt(std::uint64_t(received), data, size);
        !written) {
        response.writeFailed = fileFailure(QStringLiteral("cannot be written"), written);
        return false;
    }
    return count(data, size);
}

// Counts bytes now in the file (written, or decoded in place into its mapping): the digests, the
// length held and the writeback.
bool FileTransfer::count(const char *data, size_t size)
{
    md5.addData(data, int(size));
    if (!request.sha256.isEmpty())
        sha256.addData(data, int(size));
    received += qint64(size);
    // Writing back what has arrived while later bytes come in, so the flush at the end of the file
    // waits for a few megabytes, not for the whole file.
    if (received - writebackFrom >= writebackChunk) {
        request.file->startWriteback(std::uint64_t(writebackFrom),
                                     std::uint64_t(received - writebackFrom));
        writebackFrom = received;
    }
    return true;
}

// Takes the whole chunk or nothing: a refused response, a chunk past the listed size, a decode
// error or a failed write fails the attempt.
size_t FileTransfer::onBody(char *data, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<FileTransfer *>(userData);
    const size_t bytes = size * count;
    if (!t->response.judged && !t->judgeResponse())
        return 0;
    if (!t->encodedNow()) {
        if (!t->take(data, bytes))
            return 0;
        t->wire = t->received;
        t->countProgress();
        return bytes;
    }
    if (!fitsLimit(t->wire, bytes, t->wireSize())) {
        t->response.overflowed = true;
        return 0;
    }
    t->wireSha256.addData(data, int(bytes));
    t->wire += qint64(bytes);
    t->countProgress();
    const bool decoded = t->decoder->feed(
        data, bytes, [t](const char *out, size_t length) { return t->count(out, length); });
    if (!decoded) {
        t->response.decodeFailed = t->decoder->failure();
        return 0;
    }
    return bytes;
}

QString FileTransfer::mismatch(QString &md5, QString &sha256)
{
    FileTransfer &t = *this;
    if (const QString why = baseChanged(); !why.isEmpty())
        return why;
    if (t.encodedNow()) {
        const EncodedSource &form = t.encodedSource();
        const QString wireSha256 = digestText(t.wireSha256.result());
        if (t.wire != form.size)
            return QStringLiteral("%1 encoded bytes arrived, the manifest lists %2")
                .arg(t.wire)
                .arg(form.size);
        if (wireSha256 != form.sha256)
            return QStringLiteral("the encoded bytes' sha256 %1 differs from the manifest's %2")
                .arg(wireSha256, form.sha256);
        if (!t.decoder->finished())
            return QStringLiteral("the zstd frame ends early");
    }
    md5 = digestText(t.md5.result());
    sha256 = t.request.sha256.isEmpty() ? QString() : digestText(t.sha256.result());
    const FileRequest &r = t.request;
    if (r.size >= 0 && t.received != r.size)
        return QStringLiteral("%1 bytes arrived, the manifest lists %2")
            .arg(t.received)
            .arg(r.size);
    if (md5 != r.md5)
        return QStringLiteral("md5 %1 differs from the manifest's %2").arg(md5, r.md5);
    if (!r.sha256.isEmpty() && sha256 != r.sha256)
        return QStringLiteral("sha256 %1 differs from the manifest's %2").arg(sha256, r.sha256);
    return QString();
}
