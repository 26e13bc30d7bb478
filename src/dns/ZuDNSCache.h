#pragma once
// ZuDNSCache: the upstream answers to forwarded questions, kept so that a repeated question is
// answered without asking again. Entries are keyed by the question's name (lower case, ending in
// ".") and its type; types of 30 and above are never cached. The cache holds at most
// MAX_ENTRIES entries: a new entry first pushes out expired ones, then the least recently used.
//
// Thread-safe through one re-entrant lock. get() hands out the stored entry itself: the caller
// holds getLock() while it reads or changes it.

#include "ZuString.h"
#include "ZuTypes.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class ZuDNSCache {
public:
    struct _SDNSCache {
        ZuString response;          // the whole upstream message, zero bytes included
        std::uint64_t stored = 0;   // Unix seconds
        std::uint64_t lastUsed = 0; // Unix seconds of the last answer made from it
        int ttl = 0;                // seconds

        // True while now is before stored + ttl.
        bool isFresh(std::uint64_t now) const
        {
            return ttl > 0 && now < stored + static_cast<std::uint64_t>(ttl);
        }
    };

    static constexpr int TYPE_COUNT = 30;
    static constexpr std::size_t MAX_ENTRIES = 10000;
    // Longest time an answer is kept, whatever TTL the upstream gave (one day).
    static constexpr int MAX_TTL = 86400;
    // purge() removes entries unused for longer than this.
    static constexpr std::uint64_t PURGE_AGE = 86400;

    ZuDNSCache();
    ZuDNSCache(const ZuDNSCache&) = delete;
    ZuDNSCache& operator=(const ZuDNSCache&) = delete;
    ~ZuDNSCache();

    // The entry of name and type, or null (always null for a type of 30 or more). Call with
    // getLock() held; the entry stays valid while it is held.
    _SDNSCache* get(const char* name, int type);
    // Stores a copy of entry under name and type, replacing the old one; the TTL is capped at
    // MAX_TTL (a negative TTL counts as 0). Nothing for a type of 30 or more.
    void put(const char* name, const _SDNSCache& entry, int type);
    // Keeps an upstream answer to a question of name and type (A or AAAA only) when it can be
    // walked (ZuDNSMessage::walkAnswer) and its last record has the question's type, with that
    // record's TTL. Anything else is not kept. A full heap only costs the entry.
    void storeAnswer(const char* name, int type, const unsigned char* answer, int length);
    // Removes the entry of name and type; true.
    bool remove(const char* name, int type);
    // Removes every entry whose lastUsed lies more than PURGE_AGE seconds before now.
    void purge(std::uint64_t now);
    // purge() at the current time.
    void purge();
    // Entries held.
    std::size_t size();

    std::recursive_mutex& getLock() { return lock; }

private:
    void makeRoom(std::uint64_t now);

    std::unordered_map<std::string, _SDNSCache> tables[TYPE_COUNT];
    std::size_t count;
    std::recursive_mutex lock;
};
