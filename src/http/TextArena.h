#pragma once
// TextArena: the storage of the texts one request keeps (its header lines, header names and
// values). Copies are placed one after the other in large blocks that never move, so a copy stays
// where it is until clear(); clear() releases every copy at once and keeps the blocks for the next
// request, so a request of usual size allocates nothing here.
//
// Not thread-safe: an arena belongs to the request object of one thread.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

class TextArena {
public:
    // The size of a block; a longer text gets a block of its own size.
    static constexpr std::size_t BLOCK_SIZE = 4096;
    // clear() keeps blocks up to this many bytes; the rest is freed.
    static constexpr std::size_t KEPT_BYTES = 64 * 1024;

    TextArena() = default;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

    // A copy of text followed by a NUL byte; valid until clear() or the arena's end. Throws
    // std::bad_alloc when no block can be had.
    std::string_view copy(std::string_view text);
    // Forgets every copy; the blocks stay for the next texts (within KEPT_BYTES).
    void clear();

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size;
    };

    std::vector<Block> blocks;
    std::size_t current = 0;  // the block being filled
    std::size_t used = 0;     // bytes taken in it
};
