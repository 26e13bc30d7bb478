#pragma once
// RequestHeaders: the header table of one request: upper-cased name to value, in the order names
// were first stored. Names and values are kept in the table's own TextArena, so storing a header
// costs no allocation of its own once the table is in use; a text the table hands out stays valid
// until clear() (a replaced value keeps its old text too). A copy copies the texts. A few dozen entries at most
// (a header block holds at most 100 lines), so a look-up is a short scan.
//
// Iteration as the library's tables do it: while (t.hasMoreElements()) { t.getCurrentKey();
// t.getCurrentValue(); } (the cursor rewinds when it reaches the end). Not thread-safe.

#include "TextArena.h"
#include "ZuTypes.h"

#include <cstddef>
#include <string_view>
#include <vector>

class RequestHeaders {
public:
    RequestHeaders() = default;
    RequestHeaders(const RequestHeaders& other);
    RequestHeaders& operator=(const RequestHeaders& other);

    // An entry of the name (compared exactly) exists.
    bool containsKey(std::string_view key) const { return find(key) != NONE; }
    bool containsKey(const char* key) const { return containsKey(std::string_view(key)); }
    // The value of the name (NUL-terminated), or "" when there is none.
    const char* get(std::string_view key) const;
    const char* get(const char* key) const { return get(std::string_view(key)); }
    // The value of the name with its length; empty when there is none.
    std::string_view view(std::string_view key) const;
    // Stores a copy of value under a copy of key: an existing entry keeps its place and gets
    // the new value.
    void put(std::string_view key, std::string_view value);
    void put(const char* key, const char* value) { put(std::string_view(key), std::string_view(value)); }
    // A copy of text in the table's arena (NUL-terminated), valid until clear(): a text to store
    // with putCopied.
    std::string_view keep(std::string_view text) { return arena.copy(text); }
    // As put, with key and value already kept (as keep() returned them).
    void putCopied(std::string_view key, std::string_view value);
    // Removes the entry of key (nothing when there is none); an iteration in progress goes on
    // with the next entry.
    void remove(std::string_view key);
    void remove(const char* key) { remove(std::string_view(key)); }
    // Removes every entry and every kept text; the arena's blocks stay for the next request.
    void clear();
    ZuULong size() const { return static_cast<ZuULong>(entries.size()); }

    // Moves the cursor to the first entry.
    void reset() const { cursor = 0; }
    // Makes the next entry current and returns true; at the end rewinds and returns false.
    bool hasMoreElements() const;
    // Name and value of the current entry (only after hasMoreElements() returned true).
    const char* getCurrentKey() const { return entries[current].key.data(); }
    const char* getCurrentValue() const { return entries[current].value.data(); }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    struct Entry {
        std::string_view key;    // NUL-terminated in the arena
        std::string_view value;  // NUL-terminated in the arena
    };

    std::size_t find(std::string_view key) const;

    TextArena arena;
    std::vector<Entry> entries;
    mutable std::size_t cursor = 0;
    mutable std::size_t current = 0;
};
