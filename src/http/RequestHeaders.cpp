/*
 * Keeps headers as pairs of views into an arena and finds them by a linear scan that compares
 * names exactly. Storing under a known name swaps the value's view in place, so order and
 * uniqueness hold. The iteration position lives in the table itself, so nested loops over one
 * table disturb each other.
 */
#include "RequestHeaders.h"

RequestHeaders::RequestHeaders(const RequestHeaders& other)
{
    *this = other;
}

RequestHeaders& RequestHeaders::operator=(const RequestHeaders& other)
{
    if (this == &other)
        return *this;
    // Views into the other table's arena would dangle once that is cleared, so each text is copied
    // into this one.
    clear();
    for (const Entry& entry : other.entries)
        entries.push_back(Entry{arena.copy(entry.key), arena.copy(entry.value)});
    return *this;
}

const char* RequestHeaders::get(std::string_view key) const
{
    std::size_t at = find(key);
    return at == NONE ? "" : entries[at].value.data();
}

std::string_view RequestHeaders::view(std::string_view key) const
{
    std::size_t at = find(key);
    return at == NONE ? std::string_view() : entries[at].value;
}

void RequestHeaders::put(std::string_view key, std::string_view value)
{
    std::size_t at = find(key);
    if (at != NONE) {
        entries[at].value = arena.copy(value);
        return;
    }
    std::string_view storedKey = arena.copy(key);
    entries.push_back(Entry{storedKey, arena.copy(value)});
}

void RequestHeaders::putCopied(std::string_view key, std::string_view value)
{
    // Only the views are stored, so both texts must already live in this table's arena.
    std::size_t at = find(key);
    if (at != NONE)
        entries[at].value = value;
    else
        entries.push_back(Entry{key, value});
}

void RequestHeaders::remove(std::string_view key)
{
    std::size_t at = find(key);
    if (at == NONE)
        return;
    // Later entries shift down by one: with cursor 2, removing index 1 puts the next entry at
    // index 1.
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    // A cursor behind the removed entry keeps its next entry.
    if (cursor > at)
        --cursor;
}

void RequestHeaders::clear()
{
    entries.clear();
    arena.clear();
    cursor = 0;
    current = 0;
}

bool RequestHeaders::hasMoreElements() const
{
    if (cursor >= entries.size()) {
        cursor = 0;
        return false;
    }
    current = cursor++;
    return true;
}

std::size_t RequestHeaders::find(std::string_view key) const
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].key == key)
            return i;
    }
    return NONE;
}
