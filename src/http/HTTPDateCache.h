#pragma once
// HTTPDateCache: the text of the Date header, made once a second. Every answer carries a Date
// (RFC 9110 section 6.6.1) and a loop thread answers many requests within one second, so the
// text is formatted only when the second changes. The caller passes the clock's second, which
// lets a test step the clock. Not thread-safe: one cache per thread (currentHTTPDate).

#include "URIHelpers.h"

#include <ctime>

class HTTPDateCache {
public:
    HTTPDateCache() = default;
    HTTPDateCache(const HTTPDateCache&) = delete;
    HTTPDateCache& operator=(const HTTPDateCache&) = delete;

    // The HTTP date of the Unix second now, NUL-terminated; formatted only when now differs from
    // the previous call's. Valid until the next call with another second.
    const char* text(std::time_t now);

private:
    std::time_t second = 0;
    bool made = false;
    char date[HTTP_DATE_LENGTH + 1] = {};
};
