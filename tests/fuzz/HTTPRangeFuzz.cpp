// Fuzz target: the Range request header (HTTPRange::parse) and its resolution against file sizes.
//
// Input: a Range header value. The invariants: a resolved range is never empty and lies inside
// the file (no overflow at the 64-bit limits), and resolution succeeds exactly when the range is
// satisfiable (RFC 9110 section 14.1.2): a suffix of at least one byte, or a first byte inside a
// non-empty file.

#include "FuzzSupport.h"

#include "http/HTTPRange.h"

#include <cstdint>
#include <string>

namespace {

void checkResolution(const HTTPRange& range, std::uint64_t size, const std::string& header)
{
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    bool ok = range.resolve(size, start, count);
    bool satisfiable = size > 0 && (range.suffix ? range.last > 0 : range.first < size);
    fuzz::require(ok == satisfiable, "resolve disagrees with satisfiability", header);
    if (!ok)
        return;
    fuzz::require(count >= 1, "an empty range was resolved", header);
    fuzz::require(start < size && count <= size - start, "the range leaves the file", header);
    if (range.suffix) {
        fuzz::require(count == (range.last < size ? range.last : size), "wrong suffix length",
                      header);
        fuzz::require(start + count == size, "a suffix that does not end the file", header);
        return;
    }
    fuzz::require(start == range.first, "the range does not start at its first byte", header);
    std::uint64_t end = range.lastGiven && range.last < size - 1 ? range.last : size - 1;
    fuzz::require(start + count - 1 == end, "the range does not end where asked", header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string header = fuzz::textOf(data, size);
    HTTPRange range = HTTPRange::parse(header.c_str());
    if (!range.asked)
        return 0;
    fuzz::require(!(range.suffix && range.lastGiven), "a suffix with a last byte", header);
    fuzz::require(range.suffix || !range.lastGiven || range.first <= range.last,
                  "a range that ends before it starts", header);
    const std::uint64_t sizes[] = {0, 1, 2, 4096, range.first, range.first + 1, range.last,
                                   range.last + 1, UINT64_MAX - 1, UINT64_MAX};
    for (std::uint64_t fileSize : sizes)
        checkResolution(range, fileSize, header);
    return 0;
}
