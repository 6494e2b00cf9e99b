#include "update/check/FileHashing.h"

#include "update/check/FileDigest.h"

#include "platform/FileStamp.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace {

constexpr unsigned maxThreads = 8;

} // namespace

QVector<HashedFile> md5OfFiles(const QVector<FileToHash> &files)
{
    QVector<HashedFile> hashed(files.size());
    std::vector<int> order(size_t(files.size()));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return files[a].size > files[b].size; });
    std::atomic<size_t> next{0};
    // Each thread writes only the results of the files it took.
    HashedFile *const results = hashed.data();
    const auto work = [&] {
        for (size_t at = next++; at < order.size(); at = next++) {
            const int i = order[at];
            HashedFile &out = results[i];
            out.digestTimeNs = os::currentTimeNs();
            out.md5 = QByteArray::fromHex(fileMd5(files[i].path).toLatin1());
        }
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads = std::min<size_t>({size_t(std::min(cores, maxThreads)), order.size()});
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < threads; ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread &helper : helpers)
        helper.join();
    return hashed;
}
