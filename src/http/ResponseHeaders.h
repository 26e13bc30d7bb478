#pragma once
// ResponseHeaders: the header table of one response: upper-cased name to the whole header
// line(s), in the order names were first stored. A few entries per response, so a look-up is a
// short scan of one array. clear() keeps the entries' buffers, so a table used again for the next
// response stores its usual lines without allocating.
//
// Iteration as the library's tables do it: while (t.hasMoreElements()) { t.getCurrentKey();
// t.getCurrentValue(); } (the cursor rewinds when it reaches the end). Not thread-safe.

#include "ZuString.h"
#include "ZuTypes.h"

#include <cstddef>
#include <string>
#include <vector>

class ResponseHeaders {
public:
    ResponseHeaders() = default;

    // An entry of the upper-cased name exists.
    bool containsKey(const char* key) const { return find(key) != NONE; }
    // The line(s) of the name, or an empty text; valid until the table changes.
    const ZuString& get(const char* key) const;
    // Stores line under key: an existing entry keeps its place and gets the new line.
    void put(const char* key, ZuString line);
    // The line(s) of key for the caller to fill: an existing entry's (its place kept), else a new
    // entry's, empty. Valid until the table changes.
    ZuString& lineOf(const char* key);
    // Removes every entry; buffers of usual size stay for the next entries.
    void clear();
    // Removes the entry of key (nothing when there is none).
    void remove(const char* key);
    ZuULong size() const { return static_cast<ZuULong>(count); }

    // Makes the next entry current and returns true; at the end rewinds and returns false.
    bool hasMoreElements() const;
    // Key and line(s) of the current entry (only after hasMoreElements() returned true).
    const char* getCurrentKey() const { return entries[current].key.c_str(); }
    const ZuString& getCurrentValue() const { return entries[current].line; }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    struct Entry {
        std::string key;
        ZuString line;
    };

    std::size_t find(const char* key) const;

    std::vector<Entry> entries;  // the first count are the table; the rest are spare buffers
    std::size_t count = 0;
    mutable std::size_t cursor = 0;
    mutable std::size_t current = 0;
};
