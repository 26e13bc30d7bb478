/*
 * Keeps upstream answers in one hash map per record type, with a single count and lock for all of
 * them. storeAnswer() checks an answer and hands it to put(), which calls makeRoom() when a new
 * name meets a full cache. The lock is re-entrant, so a caller that holds it for an entry from
 * get() can still call the other methods.
 */
#include "dns/ZuDNSCache.h"

#include "dns/ZuDNSMessage.h"

#include "ZuException.h"

#include <ctime>

#include <algorithm>
#include <new>

ZuDNSCache::ZuDNSCache() : count(0) {}

ZuDNSCache::~ZuDNSCache() = default;

// Neither checks freshness nor updates lastUsed: an expired entry is returned as well, and the
// caller tests isFresh().
ZuDNSCache::_SDNSCache* ZuDNSCache::get(const char* name, int type)
{
    if (type < 0 || type >= TYPE_COUNT)
        return nullptr;
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = tables[type].find(name);
    return it == tables[type].end() ? nullptr : &it->second;
}

void ZuDNSCache::put(const char* name, const _SDNSCache& entry, int type)
{
    if (type < 0 || type >= TYPE_COUNT)
        return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = tables[type].find(name);
    if (it == tables[type].end()) {
        // Only a new name needs room; replacing an entry leaves the count as it is. The new
        // entry's own time of storing decides which entries have expired.
        if (count >= MAX_ENTRIES)
            makeRoom(entry.stored);
        it = tables[type].emplace(name, entry).first;
        ++count;
    } else {
        it->second = entry;
    }
    // An upstream TTL of 604800 becomes 86400, and -5 becomes 0, which isFresh() never accepts.
    it->second.ttl = std::clamp(entry.ttl, 0, MAX_TTL);
}

void ZuDNSCache::storeAnswer(const char* name, int type, const unsigned char* answer, int length)
{
    // Only address answers are kept, under the question's own type: an AAAA answer never
    // answers an A question.
    if (type != ZuDNSMessage::TYPE_A && type != ZuDNSMessage::TYPE_AAAA)
        return;
    int lastType = 0;
    int ttl = 0;
    if (!ZuDNSMessage::walkAnswer(answer, length, lastType, ttl) || lastType != type)
        return;
    try {
        _SDNSCache entry;
        entry.response.assign(reinterpret_cast<const char*>(answer), static_cast<ZuULong>(length));
        entry.stored = static_cast<std::uint64_t>(std::time(nullptr));
        entry.lastUsed = entry.stored;
        entry.ttl = ttl;
        put(name, entry, type);
    } catch (ZuException&) {
    } catch (std::bad_alloc&) {
    }
}

bool ZuDNSCache::remove(const char* name, int type)
{
    if (type < 0 || type >= TYPE_COUNT)
        return true;
    std::lock_guard<std::recursive_mutex> guard(lock);
    count -= tables[type].erase(name);
    return true;
}

void ZuDNSCache::purge(std::uint64_t now)
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (auto& table : tables) {
        count -= std::erase_if(table, [now](const auto& item) {
            // The first comparison guards the unsigned subtraction: with lastUsed ahead of now,
            // after the clock was set back, the difference would wrap to a huge age and drop the
            // entry.
            return now > item.second.lastUsed && now - item.second.lastUsed > PURGE_AGE;
        });
    }
}

void ZuDNSCache::purge()
{
    purge(static_cast<std::uint64_t>(std::time(nullptr)));
}

std::size_t ZuDNSCache::size()
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return count;
}

// Takes no lock itself; put() calls it with the lock held.
void ZuDNSCache::makeRoom(std::uint64_t now)
{
    // A full cache is rare (a flood of distinct names): one pass drops every expired entry and,
    // when none was, the least recently used one.
    for (auto& table : tables)
        count -= std::erase_if(table, [now](const auto& item) { return !item.second.isFresh(now); });
    if (count < MAX_ENTRIES)
        return;
    std::unordered_map<std::string, _SDNSCache>* oldestTable = nullptr;
    std::unordered_map<std::string, _SDNSCache>::iterator oldest;
    for (auto& table : tables) {
        for (auto it = table.begin(); it != table.end(); ++it) {
            // oldest is read only once oldestTable is set, as it refers to no entry before that.
            // Among equal times the first one met is dropped.
            if (oldestTable == nullptr || it->second.lastUsed < oldest->second.lastUsed) {
                oldestTable = &table;
                oldest = it;
            }
        }
    }
    if (oldestTable != nullptr) {
        oldestTable->erase(oldest);
        --count;
    }
}
