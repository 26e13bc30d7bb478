#include "ResponseHeaders.h"

#include <algorithm>
#include <utility>

namespace {

// Entries of a usual response, reserved at the first store.
constexpr std::size_t USUAL_ENTRIES = 12;
// A line buffer up to this size is kept by clear().
constexpr ZuULong KEPT_LINE = 1024;

}  // namespace

const ZuString& ResponseHeaders::get(const char* key) const
{
    static const ZuString empty;
    std::size_t at = find(key);
    return at == NONE ? empty : entries[at].line;
}

void ResponseHeaders::put(const char* key, ZuString line)
{
    lineOf(key) = std::move(line);
}

ZuString& ResponseHeaders::lineOf(const char* key)
{
    std::size_t at = find(key);
    if (at != NONE)
        return entries[at].line;
    if (count == entries.size()) {
        if (entries.empty())
            entries.reserve(USUAL_ENTRIES);
        entries.push_back(Entry{key, ZuString()});
    } else {
        entries[count].key.assign(key);
        entries[count].line.truncate(0);
    }
    return entries[count++].line;
}

void ResponseHeaders::remove(const char* key)
{
    std::size_t at = find(key);
    if (at == NONE)
        return;
    // The entry's buffers move behind the table, for a later entry.
    auto first = entries.begin() + static_cast<std::ptrdiff_t>(at);
    std::rotate(first, first + 1, entries.begin() + static_cast<std::ptrdiff_t>(count));
    --count;
    // A cursor behind the removed entry keeps its next entry.
    if (cursor > at)
        --cursor;
}

void ResponseHeaders::clear()
{
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].line.getBufLength() > KEPT_LINE)
            entries[i].line.clear();
    }
    count = 0;
    cursor = 0;
    current = 0;
}

bool ResponseHeaders::hasMoreElements() const
{
    if (cursor >= count) {
        cursor = 0;
        return false;
    }
    current = cursor++;
    return true;
}

std::size_t ResponseHeaders::find(const char* key) const
{
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].key == key)
            return i;
    }
    return NONE;
}
