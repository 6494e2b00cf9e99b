/*
 * Each piece reads its own range of the file into the same range of the buffer, so the threads
 * share no bytes. A piece that fails or meets the file's end stops alone while the others run on,
 * and the outcomes are gathered once all are done.
 */
#include "update/base/PieceRead.h"

#include "update/base/Pieces.h"

#include <algorithm>
#include <vector>

PieceRead readInPieces(const os::OpenFile &file, char *into, std::size_t size, int pieces,
                       std::size_t slice,
                       const std::function<void(int, std::size_t, std::size_t)> &sliceRead)
{
    PieceRead read;
    const auto count = std::size_t(pieces);
    std::vector<os::Status> failures(count, os::Status::ok());
    // One char a piece, not bool: std::vector<bool> packs its elements into shared words, so
    // threads setting neighbouring ones would race.
    std::vector<char> cutShort(count, 0);
    runInPieces(pieces, [&](int piece) {
        const auto [from, to] = pieceRange(size, piece, pieces);
        for (std::size_t at = from; at < to;) {
            std::size_t got = 0;
            failures[std::size_t(piece)] =
                file.readAt(at, into + at, std::min(to - at, slice), got);
            if (!failures[std::size_t(piece)])
                return;
            if (got == 0) {
                cutShort[std::size_t(piece)] = 1;
                return;
            }
            if (sliceRead)
                sliceRead(piece, at, got);
            // A short read is no error; the loop goes on from where it stopped.
            at += got;
        }
    });
    const auto failed = std::find_if(failures.begin(), failures.end(),
                                     [](const os::Status &status) { return !status; });
    if (failed != failures.end())
        read.failure = *failed;
    read.cutShort = std::find(cutShort.begin(), cutShort.end(), 1) != cutShort.end();
    return read;
}
