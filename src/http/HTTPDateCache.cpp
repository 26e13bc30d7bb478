/*
 * Keeps one formatted date; the made flag forces formatting even when second 0 comes first.
 */
#include "HTTPDateCache.h"

#include <cstdint>

const char* HTTPDateCache::text(std::time_t now)
{
    if (!made || now != second) {
        formatHTTPDate(static_cast<std::int64_t>(now), date);
        second = now;
        made = true;
    }
    return date;
}
