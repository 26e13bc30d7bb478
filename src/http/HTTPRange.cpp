/*
 * Parsing works on the header text alone, and resolving later applies the stored numbers to a file
 * size. Every early return in parse leaves asked false, though other fields may already be filled
 * in. resolve does not check asked, so callers must test it first.
 */
#include "HTTPRange.h"

#include "URIHelpers.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Reads a non-empty run of decimal digits that fits into 64 bits.
bool readNumber(const std::string& s, std::uint64_t& value)
{
    // Nineteen digits are at most 9999999999999999999, below 2^64, so the sum below cannot
    // overflow; longer runs are refused, even zero-padded ones.
    if (s.empty() || s.size() > 19)
        return false;
    value = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

}  // namespace

HTTPRange HTTPRange::parse(const char* header)
{
    HTTPRange range;
    if (header == nullptr)
        return range;
    std::string text(header);
    std::size_t eq = text.find('=');
    if (eq == std::string::npos)
        return range;
    std::string unit = trimmedBlanks(text.substr(0, eq));
    std::string ranges = trimmedBlanks(text.substr(eq + 1));
    for (char& c : unit)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t dash = ranges.find('-');
    if (unit != "bytes" || ranges.find(',') != std::string::npos || dash == std::string::npos)
        return range;
    std::string firstText = trimmedBlanks(ranges.substr(0, dash));
    std::string lastText = trimmedBlanks(ranges.substr(dash + 1));
    // A lone "-" also lands here: readNumber rejects the empty lastText, so asked stays false.
    if (firstText.empty()) {
        range.suffix = true;
        range.asked = readNumber(lastText, range.last);
        return range;
    }
    if (!readNumber(firstText, range.first))
        return range;
    if (!lastText.empty()) {
        if (!readNumber(lastText, range.last) || range.last < range.first)
            return range;
        range.lastGiven = true;
    }
    range.asked = true;
    return range;
}

bool HTTPRange::resolve(std::uint64_t size, std::uint64_t& start, std::uint64_t& count) const
{
    if (size == 0)
        return false;
    if (suffix) {
        if (last == 0)
            return false;
        // With size 1000, "-300" gives start 700 and count 300; "-5000" gives the whole file.
        start = last >= size ? 0 : size - last;
        count = size - start;
        return true;
    }
    if (first >= size)
        return false;
    // Size is nonzero here, so size - 1 cannot wrap. With size 1000, "900-2000" ends at 999, count
    // 100.
    std::uint64_t end = lastGiven && last < size - 1 ? last : size - 1;
    start = first;
    count = end - first + 1;
    return true;
}
