#include "Encodings.h"

#include "platform/Digest.h"
#include "update/base/DigestText.h"
#include "update/base/TaskPool.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSet>

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_c_deterministicRefPrefix
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int level = 19;
// The decoder's cap: a window past it would make every client take the whole file instead.
constexpr int largestWindowLog = 27;
// What an encoding must save against the next smaller form to be worth a request: a tenth.
constexpr qint64 keepPercent = 90;

struct CCtxDeleter {
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

int windowLogFor(qint64 bytes)
{
    int log = 10;
    while (log < largestWindowLog && (qint64(1) << log) < bytes)
        ++log;
    return log;
}

// One zstd frame of data, with its content size, against reference when it is not empty.
QByteArray compress(const QByteArray &data, const QByteArray &reference, QString &error)
{
    const std::unique_ptr<ZSTD_CCtx, CCtxDeleter> context(ZSTD_createCCtx());
    ZSTD_CCtx *c = context.get();
    if (!c) {
        error = QStringLiteral("zstd cannot make a context");
        return QByteArray();
    }
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    // The window covers the reference as well, so that the new bytes can reach all of it.
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog,
                           windowLogFor(qint64(data.size()) + reference.size()));
    ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0); // the manifest's digests check the bytes
    if (!reference.isEmpty()) {
        ZSTD_CCtx_setParameter(c, ZSTD_c_deterministicRefPrefix, 1);
        ZSTD_CCtx_refPrefix(c, reference.constData(), size_t(reference.size()));
    }
    QByteArray out(int(ZSTD_compressBound(size_t(data.size()))), Qt::Uninitialized);
    const size_t written =
        ZSTD_compress2(c, out.data(), size_t(out.size()), data.constData(), size_t(data.size()));
    if (ZSTD_isError(written)) {
        error = QString::fromUtf8(ZSTD_getErrorName(written));
        return QByteArray();
    }
    out.resize(int(written));
    return out;
}

bool readAll(const QString &path, QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    return bytes.size() == file.size();
}

// The encoding's place, written when it is not there already (the same name is the same bytes).
bool store(const QString &root, const QByteArray &bytes, EncodedForm &form, QSet<QString> &used,
           QString &error)
{
    form.sha256 = digestText(
        os::Digest::of(os::Digest::Kind::Sha256, bytes.constData(), size_t(bytes.size())));
    form.size = bytes.size();
    const QString name = form.sha256.toLower() + QStringLiteral(".zst");
    form.href = QLatin1String(encodingsFolder) + QLatin1Char('/') + name;
    used.insert(name);
    const QString path = root + QLatin1Char('/') + form.href;
    if (QFileInfo(path).size() == bytes.size())
        return true;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        error = path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

bool worthIt(qint64 size, qint64 against)
{
    return size * 100 <= against * keepPercent;
}

// What one file's encodings came to.
struct FileEncoding {
    QList<EncodedForm> forms;
    QString problem;
    QSet<QString> used;
    qint64 rawBytes = 0, copyBytes = -1, patchBytes = -1;
};

FileEncoding encodeFile(const QString &root, const QString &relative, const FileDigests &digests,
                        const EncodingOptions &options)
{
    FileEncoding result;
    QByteArray data;
    if (!readAll(root + QLatin1Char('/') + relative, data)) {
        result.problem = relative + QStringLiteral(": cannot be read");
        return result;
    }
    if (data.isEmpty())
        return result;
    qint64 smallest = data.size();
    QString error;
    if (options.compress) {
        const QByteArray copy = compress(data, QByteArray(), error);
        EncodedForm form;
        form.kind = EncodedForm::Compressed;
        if (!error.isEmpty() ||
            (worthIt(copy.size(), data.size()) && !store(root, copy, form, result.used, error))) {
            result.problem = relative + QStringLiteral(": ") + error;
            return result;
        }
        if (worthIt(copy.size(), data.size())) {
            result.forms.append(form);
            smallest = copy.size();
        }
    }
    const qint64 beforePatches = smallest;
    qint64 smallestPatch = -1;
    for (const QString &older : options.deltaFrom) {
        const QString oldPath = older + QLatin1Char('/') + relative;
        QByteArray base;
        if (!QFileInfo(oldPath).isFile() || !readAll(oldPath, base) || base.isEmpty())
            continue;
        const QString baseMd5 = digestText(
            os::Digest::of(os::Digest::Kind::Md5, base.constData(), size_t(base.size())));
        if (baseMd5 == digests.md5)
            continue; // unchanged: nobody who has it needs anything
        const QByteArray patch = compress(data, base, error);
        if (!error.isEmpty()) {
            result.problem = relative + QStringLiteral(": ") + error;
            break;
        }
        if (!worthIt(patch.size(), beforePatches))
            continue;
        EncodedForm form;
        form.kind = EncodedForm::Patch;
        form.baseMd5 = baseMd5;
        if (!store(root, patch, form, result.used, error)) {
            result.problem = relative + QStringLiteral(": ") + error;
            break;
        }
        result.forms.append(form);
        if (smallestPatch < 0 || patch.size() < smallestPatch)
            smallestPatch = patch.size();
    }
    if (!result.problem.isEmpty() || result.forms.isEmpty())
        return result;
    result.rawBytes = data.size();
    result.patchBytes = smallestPatch;
    result.copyBytes = smallest < data.size() ? smallest : -1;
    return result;
}

// What encoding a file takes at its peak, about: the file and its largest reference in memory,
// the output, and level 19's tables for a window over both.
qint64 memoryEstimate(const QString &relative, qint64 size, const EncodingOptions &options)
{
    qint64 reference = 0;
    for (const QString &older : options.deltaFrom)
        reference = std::max(reference, QFileInfo(older + QLatin1Char('/') + relative).size());
    // The estimate of a context with long-distance matching divides by zero in this zstd: the
    // matcher's table is added by hand, about an eighth of the window.
    ZSTD_compressionParameters parameters =
        ZSTD_getCParams(level, static_cast<unsigned long long>(size + reference), 0);
    const int windowLog = windowLogFor(size + reference);
    parameters.windowLog = unsigned(windowLog);
    const qint64 tables =
        qint64(ZSTD_estimateCCtxSize_usingCParams(parameters)) + (qint64(1) << windowLog) / 8;
    return 2 * size + reference + tables;
}

// Memory that the files encoded at once share: a file waits until its estimate fits beside the
// others', or until it runs alone.
class MemoryBudget {
public:
    explicit MemoryBudget(qint64 total) : m_total(total) {}
    void take(qint64 bytes)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_freed.wait(lock, [&] { return m_taken == 0 || m_taken + bytes <= m_total; });
        m_taken += bytes;
    }
    void give(qint64 bytes)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_taken -= bytes;
        }
        m_freed.notify_all();
    }

private:
    const qint64 m_total;
    qint64 m_taken = 0;
    std::mutex m_mutex;
    std::condition_variable m_freed;
};

} // namespace

Encodings writeEncodings(const QString &root, const QMap<QString, FileDigests> &files,
                         const EncodingOptions &options)
{
    Encodings result;
    const QString folder = root + QLatin1Char('/') + QLatin1String(encodingsFolder);
    const bool wanted = options.compress || !options.deltaFrom.isEmpty();
    if (wanted)
        QDir().mkpath(folder);
    const QList<QString> paths = wanted ? files.keys() : QList<QString>();
    std::vector<FileEncoding> encoded(size_t(paths.size()));
    {
        MemoryBudget budget(options.memoryBudget);
        TaskPool pool(std::max(1, std::min(options.threads, int(paths.size()))));
        for (int i = 0; i < paths.size(); ++i) {
            pool.submit([&, i] {
                const FileDigests &digests = files.find(paths[i]).value();
                const qint64 estimate = memoryEstimate(paths[i], digests.size, options);
                budget.take(estimate);
                encoded[size_t(i)] = encodeFile(root, paths[i], digests, options);
                budget.give(estimate);
            });
        }
    }
    QSet<QString> used;
    for (int i = 0; i < paths.size(); ++i) {
        const FileEncoding &file = encoded[size_t(i)];
        used.unite(file.used);
        if (!file.problem.isEmpty()) {
            result.problems.append(file.problem);
            continue;
        }
        if (file.forms.isEmpty())
            continue;
        result.forms.insert(paths[i], file.forms);
        result.rawBytes += file.rawBytes;
        if (file.patchBytes >= 0) {
            ++result.patches;
            result.patchBytes += file.patchBytes;
        }
        if (file.copyBytes >= 0) {
            ++result.copies;
            result.copyBytes += file.copyBytes;
        }
    }
    // What earlier runs wrote that no file of this release uses.
    const QStringList present = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : present) {
        if (!used.contains(name) && name.endsWith(QLatin1String(".zst")) && name.size() == 68)
            QFile::remove(folder + QLatin1Char('/') + name);
    }
    QDir().rmdir(folder); // only when nothing is left in it
    return result;
}
