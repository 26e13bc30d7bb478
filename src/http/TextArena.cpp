/*
 * Appends texts to a list of blocks; clear rewinds to the first block, which ends the life of
 * every view copy returned.
 */
#include "TextArena.h"

#include <algorithm>
#include <cstring>

std::string_view TextArena::copy(std::string_view text)
{
    std::size_t needed = text.size() + 1;
    // A skipped block's tail stays unused until clear.
    while (current < blocks.size() && blocks[current].size - used < needed) {
        ++current;
        used = 0;
    }
    if (current == blocks.size()) {
        std::size_t size = std::max(BLOCK_SIZE, needed);
        blocks.push_back(Block{std::make_unique<char[]>(size), size});
        used = 0;
    }
    char* at = blocks[current].bytes.get() + used;
    if (!text.empty())
        std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    used += needed;
    return std::string_view(at, text.size());
}

void TextArena::clear()
{
    // A request with huge headers leaves no more than KEPT_BYTES behind.
    std::size_t kept = 0;
    std::size_t count = 0;
    // Stops at the first block that would pass the bound: of seventeen 4096-byte blocks, sixteen
    // stay.
    while (count < blocks.size() && kept + blocks[count].size <= KEPT_BYTES)
        kept += blocks[count++].size;
    blocks.resize(count);
    current = 0;
    used = 0;
}
