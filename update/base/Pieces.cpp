/*
 * Sizes the split, then runs it on a pool one thread smaller than the piece count, since the
 * caller works too.
 */
#include "update/base/Pieces.h"

#include "platform/system/Cores.h"
#include "update/base/TaskPool.h"

#include <algorithm>

namespace {

constexpr unsigned maxPieces = 8;

} // namespace

int piecesFor(std::size_t count, std::size_t perPiece)
{
    const std::size_t most = std::min<std::size_t>(os::usableCores(), maxPieces);
    // With two cores or more, 250 items at 100 a piece make 2 pieces.
    return int(std::clamp<std::size_t>(count / std::max<std::size_t>(perPiece, 1), 1, most));
}

void runInPieces(int pieces, const std::function<void(int)> &piece)
{
    if (pieces <= 1) {
        piece(0);
        return;
    }
    TaskPool pool(pieces - 1);
    for (int i = 1; i < pieces; ++i)
        pool.submit([&piece, i] { piece(i); });
    piece(0);
}
