#include "ZuMemory.h"

#include "ZuException.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void throwOutOfMemory(const char* format, ZuULong size)
{
    char message[64];
    std::snprintf(message, sizeof message, format, static_cast<unsigned>(size));
    throw ZuMemoryException(message, -2);
}

}  // namespace

void* ZuMemory::allocMemory(ZuULong size)
{
    // malloc(0) may legally return null; one byte keeps "never null" true for empty requests.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throwOutOfMemory("Out of memory. Cannot alloc %u bytes.", size);
    return block;
}

void* ZuMemory::reallocMemory(void* block, ZuULong size)
{
    // realloc(p, 0) would free the block; keep it a valid block of one byte instead.
    void* moved = std::realloc(block, size == 0 ? 1 : size);
    if (moved == nullptr)
        throwOutOfMemory("Out of memory. Cannot realloc %u bytes.", size);
    return moved;
}

void ZuMemory::freeMemory(void* block)
{
    std::free(block);
}
