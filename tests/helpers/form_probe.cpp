// The patch forms outside a pass, for the benchmark: makes an lzpatch, or applies one or a zstd
// patch as the updater does (the base read whole, the result decoded into a mapped file, hashed
// as it comes out), printing the seconds the apply took and the MD5 of what it made.
//   form_probe make BASE TARGET PATCH
//   form_probe apply lzpatch|zstd BASE PATCH SIZE OUTPUT
#include "LzPatchEncoder.h"
#include "platform/files/Digest.h"
#include "platform/files/MappedOutput.h"
#include "platform/files/OpenFile.h"
#include "update/base/DigestText.h"
#include "update/net/FormDecoder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <memory>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 4 && args[0] == "make") {
        QString error;
        const QByteArray patch = makeLzPatch(readAll(args[1]), readAll(args[2]), error);
        QFile out(args[3]);
        if (patch.isEmpty() || !out.open(QIODevice::WriteOnly) ||
            out.write(patch) != patch.size()) {
            std::fprintf(stderr, "form_probe: %s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }
    if (args.size() != 6 || args[0] != "apply")
        return 2;
    QElapsedTimer clock;
    clock.start();
    const QByteArray base = readAll(args[2]);
    QFile patch(args[3]);
    if (!patch.open(QIODevice::ReadOnly))
        return 1;
    const qint64 size = args[4].toLongLong();
    os::OpenFile file(::open(QFile::encodeName(args[5]).constData(),
                             O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    MappedOutput output(file, size);
    if (!output.ok())
        return 1;
    const std::unique_ptr<FormDecoder> decoder =
        formDecoder(args[1] == "lzpatch" ? EncodedForm::LzPatch : EncodedForm::Patch, base, size,
                    output.data());
    os::Digest md5(os::Digest::Kind::Md5);
    // In the transfer's pieces, none of them kept: the decoder holds what it needs.
    char piece[64 * 1024];
    Result<> fed = Result<>::success();
    for (qint64 got; fed && (got = patch.read(piece, sizeof piece)) > 0;)
        fed = decoder->feed(piece, size_t(got), [&](const char *data, size_t length) {
            md5.add(data, length);
            return true;
        });
    if (!fed || !decoder->finished()) {
        std::fprintf(stderr, "form_probe: %s\n", qPrintable(fed.problem()));
        return 1;
    }
    output.finishWriting();
    std::printf("%.3f %s\n", double(clock.nsecsElapsed()) / 1e9,
                qPrintable(digestText(md5.finish())));
    return 0;
}
