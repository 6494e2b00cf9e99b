/*
 * Hashes through a pool that works on a sorted list of indices, while the files and their results
 * stay where they are. So each digest lands at its own file's position, whatever order the tasks
 * finish in.
 */
#include "update/check/FileHashing.h"

#include "platform/system/Cores.h"
#include "update/base/FileDigest.h"
#include "update/base/TaskPool.h"

#include "platform/files/FileStamp.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

constexpr unsigned maxThreads = 8;

} // namespace

QVector<HashedFile> md5OfFiles(const QVector<FileToHash> &files)
{
    QVector<HashedFile> hashed(files.size());
    std::vector<int> order(size_t(files.size()));
    std::iota(order.begin(), order.end(), 0);
    // Files of equal size keep their order.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return files[a].stamp.size > files[b].stamp.size; });
    // Each task writes only the result of its own file; the pool has run them all once it goes.
    HashedFile *const results = hashed.data();
    const unsigned threads = std::min(os::usableCores(), maxThreads);
    {
        // No more threads than files: three files on 16 cores get min(min(16, 8), 3) = 3.
        TaskPool pool(int(std::min<std::size_t>(threads, order.size())));
        for (const int i : order) {
            pool.submit([&files, results, i] {
                HashedFile &out = results[i];
                out.digestTimeNs = os::currentTimeNs();
                out.md5 = stampedFileMd5(files[i].path, files[i].stamp);
            });
        }
    }
    return hashed;
}
