#pragma once
// HTTPRange: the single byte range of a Range request header (RFC 9110 section 14.1.2), and its
// resolution against a file size.
//
// Forms: "bytes=first-last", "bytes=first-" and the suffix "bytes=-N" (the last N bytes). A header
// that is empty, names another unit, is malformed, or asks for several ranges is ignored
// (asked stays false): the whole file is sent, as RFC 9110 section 14.2 allows.

#include <cstdint>

struct HTTPRange {
    bool asked = false;        // a usable single byte range was given
    bool suffix = false;       // "-N": the last `last` bytes
    bool lastGiven = false;    // "first-last" (otherwise up to the end)
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    // Reads a Range header value (null or empty: no range).
    static HTTPRange parse(const char* header);

    // Resolves the range against a file of size bytes: start and count of the bytes to send (the
    // end is clamped to the file). False when the range is not satisfiable: it starts at or past
    // the end, or it is an empty suffix, or the file is empty (answered 416).
    bool resolve(std::uint64_t size, std::uint64_t& start, std::uint64_t& count) const;
};
