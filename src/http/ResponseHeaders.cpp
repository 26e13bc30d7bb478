#include "ResponseHeaders.h"

#include <utility>

namespace {

// Entries of a usual response, reserved at the first store.
constexpr std::size_t USUAL_ENTRIES = 12;

}  // namespace

const ZuString& ResponseHeaders::get(const char* key) const
{
    static const ZuString empty;
    std::size_t at = find(key);
    return at == NONE ? empty : entries[at].line;
}

void ResponseHeaders::put(const char* key, ZuString line)
{
    std::size_t at = find(key);
    if (at != NONE) {
        entries[at].line = std::move(line);
        return;
    }
    if (entries.empty())
        entries.reserve(USUAL_ENTRIES);
    entries.push_back(Entry{key, std::move(line)});
}

void ResponseHeaders::remove(const char* key)
{
    std::size_t at = find(key);
    if (at == NONE)
        return;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    // A cursor behind the removed entry keeps its next entry.
    if (cursor > at)
        --cursor;
}

bool ResponseHeaders::hasMoreElements() const
{
    if (cursor >= entries.size()) {
        cursor = 0;
        return false;
    }
    current = cursor++;
    return true;
}

std::size_t ResponseHeaders::find(const char* key) const
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].key == key)
            return i;
    }
    return NONE;
}
