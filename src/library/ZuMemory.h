#pragma once
// The class library's allocator: every heap block of the library's strings, containers and
// records comes from here. It never returns null; exhaustion throws ZuMemoryException (id -2).

#include "ZuTypes.h"

class ZuMemory {
public:
    // A new block of size bytes (a request for 0 bytes still gives a valid, freeable block).
    // The caller owns it and releases it with freeMemory. Throws ZuMemoryException with id -2
    // and the message "Out of memory. Cannot alloc <size> bytes." when the heap is exhausted.
    // Thread-safe.
    static void* allocMemory(ZuULong size);

    // Resizes a block from allocMemory/reallocMemory (or null, which behaves as allocMemory);
    // the content is kept up to the smaller size. Returns the possibly moved block. On failure
    // throws ZuMemoryException with id -2 and "Out of memory. Cannot realloc <size> bytes.";
    // the old block then stays valid and unchanged. Thread-safe.
    static void* reallocMemory(void* block, ZuULong size);

    // Releases a block from allocMemory/reallocMemory; null is ignored. Thread-safe.
    static void freeMemory(void* block);

    ZuMemory() = delete;
};
