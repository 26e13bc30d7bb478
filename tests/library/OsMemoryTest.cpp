// Giving memory back after a burst: the small blocks the allocator caches for a thread, scattered
// over the memory the burst used, would hold their pages after every other block was freed; once
// the thread readies them (os::releaseThreadMemory) the process's release gives most pages back.

#include "OsProcess.h"

#include "common/Sanitizers.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

using testsupport::UNDER_ASAN;

// How many pages of the bytes from first to last (rounded out to whole pages) are in memory;
// -1 when the system cannot tell.
long residentPages(std::uintptr_t first, std::uintptr_t last)
{
    const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    first &= ~(page - 1);
    last = (last + page - 1) & ~(page - 1);
    std::vector<unsigned char> map((last - first) / page);
    if (::mincore(reinterpret_cast<void*>(first), last - first, map.data()) != 0)
        return -1;
    return std::count_if(map.begin(), map.end(), [](unsigned char p) { return (p & 1) != 0; });
}

struct Burst {
    long afterRelease = -1;        // resident pages after the process's release alone
    long afterThreadRelease = -1;  // and after the thread readied its memory first
    long pages = 0;                // pages the burst's blocks spanned
};

// On a thread of its own (an arena of its own): a burst of small blocks of every cached size
// (some MiB), freed in a random order, so the blocks the thread caches lie all over them.
Burst burstOfSmallBlocks()
{
    Burst burst;
    std::thread([&burst] {
        std::vector<void*> blocks;
        blocks.reserve(12000);
        for (std::size_t i = 0; i < 12000; ++i)
            blocks.push_back(std::malloc(24 + 16 * (i % 64)));
        auto [low, high] = std::minmax_element(blocks.begin(), blocks.end());
        std::uintptr_t first = reinterpret_cast<std::uintptr_t>(*low);
        std::uintptr_t last = reinterpret_cast<std::uintptr_t>(*high) + 1032;
        std::shuffle(blocks.begin(), blocks.end(), std::mt19937(39));
        for (void* block : blocks)
            std::free(block);
        burst.pages = residentPages(first, last);
        os::releaseFreedMemory();
        burst.afterRelease = residentPages(first, last);
        os::releaseThreadMemory();
        os::releaseFreedMemory();
        burst.afterThreadRelease = residentPages(first, last);
    }).join();
    return burst;
}

}  // namespace

TEST(OsMemory, AThreadsCachedBlocksNoLongerHoldTheMemoryOfABurst)
{
    if (UNDER_ASAN) {
        burstOfSmallBlocks();
        GTEST_SKIP() << "the sanitizer's allocator stands in for the system's";
    }
    // As the programs set it: an arena keeps up to 1 MiB of freed memory at its top.
    ASSERT_TRUE(os::keepFreedMemoryUpTo(1024 * 1024));
    Burst burst = burstOfSmallBlocks();
    ASSERT_GT(burst.afterRelease, 0) << "mincore cannot tell what is resident";
    EXPECT_LT(burst.afterThreadRelease * 2, burst.afterRelease)
        << "of " << burst.pages << " pages, " << burst.afterRelease << " after the release, "
        << burst.afterThreadRelease << " after the thread readied its memory first";
}
