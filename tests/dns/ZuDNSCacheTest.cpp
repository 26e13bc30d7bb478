/*
 * Checks the DNS response cache with times the tests make up, so nothing waits for a real clock.
 * entry() builds a response stored and last used at one instant, put() files it under a name and
 * question type, and responseOf() reads it back as text, "-" for a miss. The tests cover the key,
 * the expiry, the purge and the eviction from a full cache.
 */
#include "dns/ZuDNSCache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ZuDNSCache::_SDNSCache entry(const char* response, std::uint64_t stored, int ttl)
{
    ZuDNSCache::_SDNSCache e;
    e.response = response;
    e.stored = stored;
    e.lastUsed = stored;
    e.ttl = ttl;
    return e;
}

std::string responseOf(ZuDNSCache& cache, const char* name, int type)
{
    // get() returns a pointer, so the lock is held until the text has been copied into the
    // returned string.
    std::lock_guard<std::recursive_mutex> guard(cache.getLock());
    ZuDNSCache::_SDNSCache* e = cache.get(name, type);
    return e == nullptr ? "-" : static_cast<const char*>(e->response);
}

TEST(ZuDNSCacheTest, EntriesAreKeyedByNameAndQuestionType)
{
    ZuDNSCache cache;
    cache.put("web.lan.", entry("v4", 1000, 60), 1);
    cache.put("web.lan.", entry("v6", 1000, 60), 28);
    // Type 33 is not kept: its lookup below misses, and the final size of 1 is the type 28 entry
    // alone.
    cache.put("web.lan.", entry("srv", 1000, 60), 33);
    EXPECT_EQ(responseOf(cache, "web.lan.", 1), "v4");
    EXPECT_EQ(responseOf(cache, "web.lan.", 28), "v6");
    EXPECT_EQ(responseOf(cache, "web.lan.", 33), "-");
    EXPECT_EQ(responseOf(cache, "other.lan.", 1), "-");
    cache.put("web.lan.", entry("v4 again", 1000, 60), 1);
    EXPECT_EQ(responseOf(cache, "web.lan.", 1), "v4 again");
    EXPECT_TRUE(cache.remove("web.lan.", 1));
    EXPECT_EQ(responseOf(cache, "web.lan.", 1), "-");
    EXPECT_EQ(responseOf(cache, "web.lan.", 28), "v6");
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ZuDNSCacheTest, FreshnessFollowsTheCappedTtl)
{
    ZuDNSCache cache;
    struct Case {
        int ttl;
        std::uint64_t age;
        bool fresh;
    };
    // A TTL of 60 is fresh at age 59 and stale at 60; a TTL of 1000000 is capped, so it ends at
    // age 86400.
    const Case cases[] = {
        {60, 59, true},      {60, 60, false},  {0, 0, false},
        {-5, 0, false},      {1000000, 86399, true}, {1000000, 86400, false},
    };
    for (const Case& c : cases) {
        cache.put("x.", entry("r", 5000, c.ttl), 1);
        std::lock_guard<std::recursive_mutex> guard(cache.getLock());
        EXPECT_EQ(cache.get("x.", 1)->isFresh(5000 + c.age), c.fresh) << c.ttl << " " << c.age;
    }
}

TEST(ZuDNSCacheTest, PurgeRemovesEntriesUnusedForMoreThanADay)
{
    ZuDNSCache cache;
    const std::uint64_t now = 200000;
    // Unused for exactly 86400 seconds still stays; one second more and the entry goes.
    cache.put("kept.", entry("a", now - 86400, 60), 1);
    cache.put("gone.", entry("b", now - 86401, 60), 28);
    cache.purge(now);
    EXPECT_EQ(responseOf(cache, "kept.", 1), "a");
    EXPECT_EQ(responseOf(cache, "gone.", 28), "-");
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ZuDNSCacheTest, AFullCacheDropsExpiredEntriesThenTheLeastRecentlyUsed)
{
    ZuDNSCache cache;
    const std::uint64_t now = 100000;
    for (std::size_t i = 0; i < ZuDNSCache::MAX_ENTRIES; ++i) {
        ZuDNSCache::_SDNSCache e = entry("r", now, 600);
        e.lastUsed = now + i;
        std::string name = "n";
        name += std::to_string(i);
        name += '.';
        cache.put(name.c_str(), e, i % 2 == 0 ? 1 : 28);
    }
    EXPECT_EQ(cache.size(), ZuDNSCache::MAX_ENTRIES);
    // Nothing has expired at now + 10, so room is made by dropping n0., which has the lowest
    // lastUsed.
    cache.put("new1.", entry("r", now + 10, 600), 1);
    EXPECT_EQ(cache.size(), ZuDNSCache::MAX_ENTRIES);
    EXPECT_EQ(responseOf(cache, "n0.", 1), "-");
    EXPECT_EQ(responseOf(cache, "n1.", 28), "r");
    EXPECT_EQ(responseOf(cache, "new1.", 1), "r");
    // Once the entries have expired, a new one clears them all out.
    cache.put("new2.", entry("r", now + 601, 600), 1);
    // Expiry counts from stored, not lastUsed: the n entries ended at now + 600, while new1.,
    // stored at now + 10, lasts until now + 610.
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(responseOf(cache, "new1.", 1), "r");
    EXPECT_EQ(responseOf(cache, "new2.", 1), "r");
}

}  // namespace
