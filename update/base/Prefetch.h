#pragma once

#include <QString>

// Asks for memory ahead of its use. A walk over a large release's entries reaches, for each one,
// strings that lie apart on the heap, made moments before on other threads: without being asked
// for in advance, every one of them is a wait on memory (most of the time the check of 200,000
// files spent on each entry's lookup).

inline void prefetchMemory(const void *address)
{
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// The string's header, with its first few dozen characters after it, to be written: a copy or a
// release of the string changes its count of holders. Reads only the string's pointer, never the
// header itself, which is what is still to come from memory.
inline void prefetchText(const QString &text)
{
#if defined(__GNUC__)
    __builtin_prefetch(const_cast<QString &>(text).data_ptr(), 1);
#else
    (void)text;
#endif
}
