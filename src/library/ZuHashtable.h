#pragma once
// ZuHashtable: a table with exactly 10 buckets (it never grows or rehashes, so entry addresses
// stay valid until removed) that also remembers the order in which keys were first inserted.
// Iteration follows that order:
//     while (t.hasMoreElements()) { t.getCurrentKey(); t.getCurrentValue(); }
//
// Hashing is chosen by the stored key type through ZuHashKey<K>: ZuString keys sum their bytes
// as signed 8-bit values (modulo 65536); integer, enum and pointer keys use
// ((low 16 bits * 0x9E37) mod 65536) >> 8. The bucket is hash mod 10. Other key types may
// specialise ZuHashKey with the same two static members.
// Entries come from ZuMemory; a failed allocation throws ZuMemoryException and changes nothing.
// Not thread-safe: iteration writes the cursor, so readers need the owner's lock too.

#include "ZuLinkedList.h"
#include "ZuMemory.h"
#include "ZuString.h"
#include "ZuTypes.h"

#include <cstdint>
#include <new>
#include <type_traits>

template <class K>
struct ZuHashKey {
    template <class A>
    static std::uint16_t hash(const A& key)
    {
        std::uint32_t v;
        if constexpr (std::is_pointer_v<A>)
            v = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key));
        else
            v = static_cast<std::uint32_t>(key);
        return static_cast<std::uint16_t>(((v & 0xFFFFu) * 0x9E37u & 0xFFFFu) >> 8);
    }
    template <class A>
    static bool equals(const K& stored, const A& key)
    {
        return stored == key;
    }
};

template <>
struct ZuHashKey<ZuString> {
    static std::uint16_t hash(const char* key)
    {
        std::uint16_t sum = 0;
        for (const char* p = key; p != nullptr && *p != 0; ++p)
            sum = static_cast<std::uint16_t>(sum + static_cast<std::int8_t>(*p));
        return sum;
    }
    static bool equals(const ZuString& stored, const char* key)
    {
        return stored.equals(key);
    }
};

// K, V: stored key and value types; KArg, VArg: the types in which they are passed
// (string keys are stored as ZuString and passed as const char*).
template <class K, class V, class KArg = const K&, class VArg = const V&>
class ZuHashtable {
public:
    static constexpr int BUCKET_COUNT = 10;

    // An entry, owned by the table.
    struct ZuHash {
        std::uint16_t hash;
        K key;
        V value;
        ZuHash* prev;
        ZuHash* next;
        typename ZuLinkedList<ZuHash*, ZuHash*>::ZuEntry* node;
    };

    ZuHashtable() = default;
    // Puts every key and value of the other table in its insertion order; the other's iteration
    // position is left as it was.
    ZuHashtable(const ZuHashtable& other);
    // removeAll(), then copies as the copy constructor does.
    ZuHashtable& operator=(const ZuHashtable& other);
    virtual ~ZuHashtable();

    // Existing key: replaces its value (its place in the order stays) and returns null.
    // New key: adds an entry at the head of its bucket chain and the end of the order; returns it.
    ZuHash* put(KArg key, VArg value);
    // The value stored under key. Call only after containsKey(key); a missing key gives an
    // empty value.
    VArg get(KArg key) const;
    bool containsKey(KArg key) const;
    // Removes the key's entry if present; an iteration in progress continues with the next entry.
    void remove(KArg key);
    // Frees every entry and the bucket array.
    void removeAll();
    ZuULong size() const { return order.size(); }

    // When the order cursor is on an entry: makes it current, advances, returns true. Otherwise
    // rewinds to the first entry and returns false.
    bool hasMoreElements() const;
    // Key and value of the current entry (only after hasMoreElements() returned true).
    KArg getCurrentKey() const { return current->key; }
    VArg getCurrentValue() const { return current->value; }
    // The current entry itself.
    ZuHash* getCurrentEntry() const { return current; }
    // Moves the order cursor to its mark, or to the first entry.
    void reset() const { order.reset(); }

private:
    ZuHash* find(KArg key) const;
    void swap(ZuHashtable& other) noexcept;
    static void freeEntry(ZuHash* entry);

    ZuHash** buckets = nullptr;
    ZuLinkedList<ZuHash*, ZuHash*> order;
    mutable ZuHash* current = nullptr;
};

// ---- implementation -------------------------------------------------------------------------

template <class K, class V, class KArg, class VArg>
ZuHashtable<K, V, KArg, VArg>::ZuHashtable(const ZuHashtable& other)
{
    try {
        for (auto* node = other.order.firstEntry(); node != nullptr; node = node->next)
            put(node->value->key, node->value->value);
    } catch (...) {
        removeAll();
        throw;
    }
}

template <class K, class V, class KArg, class VArg>
ZuHashtable<K, V, KArg, VArg>& ZuHashtable<K, V, KArg, VArg>::operator=(const ZuHashtable& other)
{
    if (this != &other) {
        // Built aside so that a failed allocation leaves this table as it was.
        ZuHashtable copy(other);
        swap(copy);
    }
    return *this;
}

template <class K, class V, class KArg, class VArg>
void ZuHashtable<K, V, KArg, VArg>::swap(ZuHashtable& other) noexcept
{
    std::swap(buckets, other.buckets);
    order.swap(other.order);
    std::swap(current, other.current);
}

template <class K, class V, class KArg, class VArg>
ZuHashtable<K, V, KArg, VArg>::~ZuHashtable()
{
    removeAll();
}

template <class K, class V, class KArg, class VArg>
void ZuHashtable<K, V, KArg, VArg>::freeEntry(ZuHash* entry)
{
    entry->~ZuHash();
    ZuMemory::freeMemory(entry);
}

template <class K, class V, class KArg, class VArg>
typename ZuHashtable<K, V, KArg, VArg>::ZuHash* ZuHashtable<K, V, KArg, VArg>::find(KArg key) const
{
    if (buckets == nullptr)
        return nullptr;
    std::uint16_t hash = ZuHashKey<K>::hash(key);
    for (ZuHash* entry = buckets[hash % BUCKET_COUNT]; entry != nullptr; entry = entry->next) {
        if (entry->hash == hash && ZuHashKey<K>::equals(entry->key, key))
            return entry;
    }
    return nullptr;
}

template <class K, class V, class KArg, class VArg>
typename ZuHashtable<K, V, KArg, VArg>::ZuHash* ZuHashtable<K, V, KArg, VArg>::put(KArg key,
                                                                                   VArg value)
{
    if (buckets == nullptr) {
        void* raw = ZuMemory::allocMemory(sizeof(ZuHash*) * BUCKET_COUNT);
        buckets = static_cast<ZuHash**>(raw);
        for (int i = 0; i < BUCKET_COUNT; ++i)
            buckets[i] = nullptr;
    }
    if (ZuHash* existing = find(key)) {
        existing->value = value;
        return nullptr;
    }
    std::uint16_t hash = ZuHashKey<K>::hash(key);
    void* raw = ZuMemory::allocMemory(sizeof(ZuHash));
    ZuHash* entry = nullptr;
    try {
        entry = new (raw) ZuHash{hash, K(key), V(value), nullptr, nullptr, nullptr};
        entry->node = order.add(entry);
    } catch (...) {
        if (entry != nullptr)
            entry->~ZuHash();
        ZuMemory::freeMemory(raw);
        throw;
    }
    ZuHash*& head = buckets[hash % BUCKET_COUNT];
    entry->next = head;
    if (head != nullptr)
        head->prev = entry;
    head = entry;
    return entry;
}

template <class K, class V, class KArg, class VArg>
VArg ZuHashtable<K, V, KArg, VArg>::get(KArg key) const
{
    if (ZuHash* entry = find(key))
        return entry->value;
    static V emptyValue{};
    return emptyValue;
}

template <class K, class V, class KArg, class VArg>
bool ZuHashtable<K, V, KArg, VArg>::containsKey(KArg key) const
{
    return find(key) != nullptr;
}

template <class K, class V, class KArg, class VArg>
void ZuHashtable<K, V, KArg, VArg>::remove(KArg key)
{
    ZuHash* entry = find(key);
    if (entry == nullptr)
        return;
    order.remove(entry->node);
    if (entry->prev != nullptr)
        entry->prev->next = entry->next;
    else
        buckets[entry->hash % BUCKET_COUNT] = entry->next;
    if (entry->next != nullptr)
        entry->next->prev = entry->prev;
    if (current == entry)
        current = nullptr;
    freeEntry(entry);
}

template <class K, class V, class KArg, class VArg>
void ZuHashtable<K, V, KArg, VArg>::removeAll()
{
    if (buckets == nullptr)
        return;
    for (auto* node = order.firstEntry(); node != nullptr; node = node->next)
        freeEntry(node->value);
    order.removeAll();
    ZuMemory::freeMemory(buckets);
    buckets = nullptr;
    current = nullptr;
}

template <class K, class V, class KArg, class VArg>
bool ZuHashtable<K, V, KArg, VArg>::hasMoreElements() const
{
    if (!order.hasMoreElements())
        return false;
    current = order.nextValue();
    return true;
}
