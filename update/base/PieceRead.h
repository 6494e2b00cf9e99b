#pragma once

// A file's bytes read into memory in pieces at once: most of a large read is the fresh memory's
// pages, which every core takes on as fast as one.

#include "platform/base/SystemError.h"
#include "platform/files/OpenFile.h"

#include <cstddef>
#include <functional>
#include <limits>

struct PieceRead {
    os::Status failure = os::Status::ok(); // the first failed read, in the pieces' order
    bool cutShort = false;                 // the file ended before size: written to meanwhile
    explicit operator bool() const { return failure && !cutShort; }
};

// Reads the first size bytes of file into into, cut into pieces (pieceRange) read at once by
// runInPieces, each piece at most slice bytes at a time. After each read, sliceRead(piece, at,
// got), where given, runs on the piece's thread, while the bytes are still in its core's cache.
PieceRead readInPieces(const os::OpenFile &file, char *into, std::size_t size, int pieces,
                       std::size_t slice = std::numeric_limits<std::size_t>::max(),
                       const std::function<void(int, std::size_t, std::size_t)> &sliceRead = {});
