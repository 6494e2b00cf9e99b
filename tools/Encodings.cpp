#include "Encodings.h"

#include "EncodingCache.h"
#include "LzPatchEncoder.h"

#include "platform/files/Digest.h"
#include "update/base/DigestText.h"
#include "update/base/TaskPool.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSet>

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_c_deterministicRefPrefix
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr int level = 19;
// The decoder's cap: a window past it would make every client take the whole file instead.
constexpr int largestWindowLog = 27;
// What an encoding must save against the next smaller form to be worth a request: a tenth.
constexpr qint64 keepPercent = 90;
// What an lzpatch must save against the zstd patch from the same base to be listed beside it.
constexpr qint64 lzKeepPercent = 95;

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

QString sha256Of(const QByteArray &bytes)
{
    return digestText(
        os::Digest::of(os::Digest::Kind::Sha256, bytes.constData(), size_t(bytes.size())));
}

// The encoding's place in folder, written when it is not there already (the same name is the same
// bytes); its address stays below WebPath's updater-encodings/, where folder is uploaded.
bool store(const QString &folder, const QByteArray &bytes, const QString &sha256, EncodedForm &form,
           QString &error)
{
    form.sha256 = sha256;
    form.size = bytes.size();
    const QString name =
        form.sha256.toLower() +
        (form.kind == EncodedForm::LzPatch ? QStringLiteral(".lzp") : QStringLiteral(".zst"));
    form.href = QLatin1String(encodingsFolder) + QLatin1Char('/') + name;
    const QString path = folder + QLatin1Char('/') + name;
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

// One encoding of one file: its compressed copy (no source) or a patch of either kind from an
// older tree's file.
struct Job {
    QString relative;
    qint64 size;    // the file's
    QString source; // the older tree; empty for the copy
    EncodedForm::Kind kind = EncodedForm::Compressed;
};

// What a job made: the form, written into the folder where it saves a tenth against the file
// itself (whether it beats the other forms is decided afterwards, in path order; what no file
// keeps is removed with the leftovers of earlier runs).
struct Made {
    bool skipped = false; // a patch without a base to take it from, or from the very same bytes
    bool cached = false;  // found as an earlier run made it
    QString error;
    EncodedForm form;
    qint64 size = -1;
};

// Everything an encoding's bytes depend on: the encoder and its settings, the file's bytes and its
// base's (by their SHA-256).
QString cacheKey(EncodedForm::Kind kind, const QString &fileSha256, const QByteArray &base)
{
    QByteArray what;
    if (kind == EncodedForm::LzPatch)
        what = QByteArray("updater-manifest encoding 1\nlzpatch 1 lzma ") +
               QByteArray::number(lzma_version_number()) + "\npreset 9e";
    else
        what = QByteArray("updater-manifest encoding 1\nzstd ") +
               QByteArray::number(ZSTD_versionNumber()) + "\nlevel " + QByteArray::number(level);
    what += "\nkeep " + QByteArray::number(keepPercent) +
            (kind != EncodedForm::Compressed ? "\npatch from " + sha256Of(base).toLatin1()
                                             : QByteArray("\ncopy")) +
            "\nof " + fileSha256.toUpper().toLatin1() + '\n';
    return sha256Of(what).toLower();
}

Made runJob(const QString &root, const QString &folder, const EncodingCache &cache, const Job &job,
            const FileDigests &file)
{
    Made made;
    QByteArray base;
    made.form.kind = job.kind;
    if (!job.source.isEmpty()) {
        const QString oldPath = job.source + QLatin1Char('/') + job.relative;
        if (!QFileInfo(oldPath).isFile() || !readAll(oldPath, base) || base.isEmpty()) {
            made.skipped = true;
            return made;
        }
        made.form.baseMd5 = digestText(
            os::Digest::of(os::Digest::Kind::Md5, base.constData(), size_t(base.size())));
        if (made.form.baseMd5 == file.md5) {
            made.skipped = true; // unchanged: nobody who has it needs anything
            return made;
        }
    }
    const QString key = cacheKey(made.form.kind, file.sha256, base);
    if (const std::optional<EncodingCache::Found> found = cache.find(key)) {
        made.cached = true;
        made.size = found->size;
        if (!found->bytes.isEmpty())
            store(folder, found->bytes, found->sha256, made.form, made.error);
        return made;
    }
    QByteArray data;
    if (!readAll(root + QLatin1Char('/') + job.relative, data)) {
        made.error = QStringLiteral("cannot be read");
        return made;
    }
    const QByteArray bytes = job.kind == EncodedForm::LzPatch ? makeLzPatch(base, data, made.error)
                                                              : compress(data, base, made.error);
    if (!made.error.isEmpty())
        return made;
    made.size = bytes.size();
    const bool kept = worthIt(made.size, data.size());
    if (kept && !store(folder, bytes, sha256Of(bytes), made.form, made.error))
        return made;
    cache.keep(key, made.size, kept ? bytes : QByteArray(), made.form.sha256);
    return made;
}

// What encoding a job takes at its peak, about: the file and its reference in memory, the
// output, and level 19's tables for a window over both.
qint64 memoryEstimate(const Job &job)
{
    const qint64 reference =
        job.source.isEmpty() ? 0 : QFileInfo(job.source + QLatin1Char('/') + job.relative).size();
    if (job.kind == EncodedForm::LzPatch)
        return lzPatchMemory(reference, job.size);
    // The estimate of a context with long-distance matching divides by zero in this zstd: the
    // matcher's table is added by hand, about an eighth of the window.
    ZSTD_compressionParameters parameters =
        ZSTD_getCParams(level, static_cast<unsigned long long>(job.size + reference), 0);
    const int windowLog = windowLogFor(job.size + reference);
    parameters.windowLog = unsigned(windowLog);
    const qint64 tables =
        qint64(ZSTD_estimateCCtxSize_usingCParams(parameters)) + (qint64(1) << windowLog) / 8;
    return 2 * job.size + reference + tables;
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
    const QString &folder = options.folder;
    if (folder.isEmpty())
        return result;
    const bool wanted = options.compress || !options.deltaFrom.isEmpty();
    if (wanted)
        QDir().mkpath(folder);
    // Every encoding of every file is a job of its own, so the copy and the patches of the
    // largest file run side by side too.
    const QList<QString> paths = wanted ? files.keys() : QList<QString>();
    std::vector<Job> jobs;
    for (const QString &path : paths) {
        const qint64 size = files.find(path)->size;
        if (size == 0)
            continue;
        if (options.compress)
            jobs.push_back({path, size, QString(), EncodedForm::Compressed});
        for (const QString &older : options.deltaFrom) {
            jobs.push_back({path, size, older, EncodedForm::Patch});
            jobs.push_back({path, size, older, EncodedForm::LzPatch});
        }
    }
    std::vector<Made> made(jobs.size());
    {
        const EncodingCache cache(options.cacheFolder);
        MemoryBudget budget(options.memoryBudget);
        TaskPool pool(std::max(1, std::min(options.threads, int(jobs.size()))));
        for (size_t j = 0; j < jobs.size(); ++j) {
            pool.submit([&, j] {
                const qint64 estimate = memoryEstimate(jobs[j]);
                budget.take(estimate);
                made[j] = runJob(root, folder, cache, jobs[j], *files.find(jobs[j].relative));
                budget.give(estimate);
            });
        }
    }
    for (const Made &job : made) {
        result.encoded += job.skipped ? 0 : 1;
        result.cached += job.cached ? 1 : 0;
    }
    // Each file's forms decided as one thread would decide them: the copy where it saves a tenth
    // against the file, each zstd patch where it saves a tenth against the smaller of the two,
    // each lzpatch where it saves that much and a twentieth against the zstd patch from its base
    // (clients that do not know it take that one). Listed smallest first.
    QSet<QString> used;
    for (size_t j = 0; j < jobs.size();) {
        const Job &first = jobs[j];
        const qint64 raw = first.size;
        QList<EncodedForm> forms;
        QString problem;
        qint64 smallest = raw, smallestPatch = -1;
        size_t k = j;
        if (options.compress) {
            const Made &copy = made[k++];
            if (!copy.error.isEmpty()) {
                problem = copy.error;
            } else if (worthIt(copy.size, raw)) {
                forms.append(copy.form);
                smallest = copy.size;
            }
        }
        const qint64 beforePatches = smallest;
        qint64 zstdPatch = -1; // the last zstd patch's size: the lzpatch that follows is its base's
        for (; k < jobs.size() && jobs[k].relative == first.relative; ++k) {
            const Made &patch = made[k];
            const bool lz = jobs[k].kind == EncodedForm::LzPatch;
            if (!lz)
                zstdPatch = -1;
            if (!problem.isEmpty() || patch.skipped)
                continue;
            if (!patch.error.isEmpty()) {
                problem = patch.error;
                continue;
            }
            if (!lz)
                zstdPatch = patch.size;
            if (!worthIt(patch.size, beforePatches) ||
                (lz && zstdPatch >= 0 && patch.size * 100 > zstdPatch * lzKeepPercent))
                continue;
            forms.append(patch.form);
            if (smallestPatch < 0 || patch.size < smallestPatch)
                smallestPatch = patch.size;
        }
        j = k;
        std::stable_sort(
            forms.begin(), forms.end(),
            [](const EncodedForm &a, const EncodedForm &b) { return a.size < b.size; });
        for (const EncodedForm &form : forms)
            used.insert(form.href.mid(form.href.lastIndexOf(QLatin1Char('/')) + 1));
        if (!problem.isEmpty()) {
            result.problems.append(first.relative + QStringLiteral(": ") + problem);
            continue;
        }
        if (forms.isEmpty())
            continue;
        result.forms.insert(first.relative, forms);
        result.rawBytes += raw;
        if (smallestPatch >= 0) {
            ++result.patches;
            result.patchBytes += smallestPatch;
        }
        if (smallest < raw) {
            ++result.copies;
            result.copyBytes += smallest;
        }
    }
    // What earlier runs wrote that no file of this release uses.
    const QStringList present = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : present) {
        if (!used.contains(name) && name.size() == 68 &&
            (name.endsWith(QLatin1String(".zst")) || name.endsWith(QLatin1String(".lzp"))))
            QFile::remove(folder + QLatin1Char('/') + name);
    }
    QDir().rmdir(folder); // only when nothing is left in it
    return result;
}
