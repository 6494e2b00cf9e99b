#pragma once

// Work on many items cut into pieces run at once, the calling thread taking the first: how the
// check reads, sorts, looks at and lets go of a large release.

#include <cstddef>
#include <functional>
#include <utility>

// How many pieces count items make when each has at least perPiece: 1 below two pieces' worth,
// at most the cores the process may use and at most 8.
int piecesFor(std::size_t count, std::size_t perPiece);

// Runs piece(0) to piece(pieces - 1), the first on the calling thread and the others on threads
// of their own; returns once every one has run.
void runInPieces(int pieces, const std::function<void(int)> &piece);

// The items of piece of pieces, of count in all: [first, second), the pieces in order and of
// nearly even length.
inline std::pair<std::size_t, std::size_t> pieceRange(std::size_t count, int piece, int pieces)
{
    return {count * std::size_t(piece) / std::size_t(pieces),
            count * std::size_t(piece + 1) / std::size_t(pieces)};
}
