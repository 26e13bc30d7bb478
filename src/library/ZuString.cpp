/*
 * Holds a byte string as one heap block with its content length and capacity, where capacity
 * counts the closing NUL. Empty strings that own no block point at one shared static NUL byte with
 * capacity 1, so the buffer is never null, and code must neither write to that byte nor free it.
 * Assigning and appending go through static primitives that take buffer, capacity and length, grow
 * the block when needed and return its possibly new address, which the caller must store. Lengths
 * are explicit, so content may contain NUL bytes, but searches and comparisons built on C string
 * functions stop at the first one. Formatting writes into the existing capacity and cuts off what
 * does not fit.
 */
#include "ZuString.h"

#include "ZuException.h"
#include "ZuMemory.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t MAX_CAPACITY = 0xFFFFFFFFu;

// Capacity (content + NUL) for n content bytes, refusing sizes the 32-bit fields cannot hold.
ZuULong capacityFor(std::uint64_t n)
{
    // The sum is formed in 64 bits: for n = 0xFFFFFFFF it is 0x100000000 and is refused, where a
    // 32-bit sum would wrap to 0. The longest accepted content is therefore 0xFFFFFFFE bytes.
    std::uint64_t needed = n + 1;
    if (needed > MAX_CAPACITY) {
        char message[80];
        std::snprintf(message, sizeof message, "Out of memory. Cannot alloc %llu bytes.",
                      static_cast<unsigned long long>(needed));
        throw ZuMemoryException(message, -2);
    }
    return static_cast<ZuULong>(needed);
}

// Length of a NUL-terminated text (null reads as empty), refusing texts of 4 GiB or more.
ZuULong textLength(const char* text)
{
    if (text == nullptr)
        return 0;
    std::size_t n = std::strlen(text);
    // Called only for its exception; once it returns, the cast below cannot lose bits.
    capacityFor(n);
    return static_cast<ZuULong>(n);
}

const uchar* bytesOf(const char* text)
{
    return reinterpret_cast<const uchar*>(text);
}

// A line feed is not in the fixed set and goes only when passed as extra. Passing a blank as extra
// adds nothing.
bool isTrimmed(uchar b, char extra)
{
    return b == ' ' || b == '\t' || b == '\r' || b == static_cast<uchar>(extra);
}

// Bytes from 0x80 up come out negative, for example 0xE9 as -23, so callers must compare with
// signed values.
int signedByte(uchar b)
{
    return static_cast<std::int8_t>(b);
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

uchar* ZuString::sharedEmpty()
{
    static uchar empty = 0;
    return &empty;
}

// Overwrites the fields without freeing anything, so it may run only on an object that owns no
// block.
void ZuString::initialize(ZuULong n)
{
    buffer = sharedEmpty();
    len = 0;
    capacity = 1;
    resize(n);
}

ZuString::ZuString() : buffer(sharedEmpty()), len(0), capacity(1) {}

ZuString::ZuString(ZuULong n) : buffer(sharedEmpty()), len(0), capacity(1)
{
    initialize(n);
}

ZuString::ZuString(const char* text) : buffer(sharedEmpty()), len(0), capacity(1)
{
    assign(text);
}

ZuString::ZuString(const char* bytes, ZuULong n) : buffer(sharedEmpty()), len(0), capacity(1)
{
    assign(bytes, n);
}

ZuString::ZuString(const uchar* bytes, ZuULong n) : buffer(sharedEmpty()), len(0), capacity(1)
{
    assign(bytes, n);
}

ZuString::ZuString(const ZuString& other) : buffer(sharedEmpty()), len(0), capacity(1)
{
    assign(other);
}

ZuString::ZuString(ZuString&& other) noexcept
    : buffer(other.buffer), len(other.len), capacity(other.capacity)
{
    // The source goes back to the shared byte; otherwise both destructors would free the same
    // block.
    other.buffer = sharedEmpty();
    other.len = 0;
    other.capacity = 1;
}

ZuString::~ZuString()
{
    if (!onSharedEmpty())
        ZuMemory::freeMemory(buffer);
}

// ---- primitives -----------------------------------------------------------------------------

namespace {

// Makes room for `needed` bytes (content + NUL) by the exact-fit rule. A source that points into
// the old buffer is moved along with it. Throws before anything changes.
uchar* growTo(uchar* buffer, ZuULong& capacity, ZuULong needed, const uchar*& source,
              uchar* shared)
{
    // A block that is large enough is kept, so assigning a shorter text never shrinks it.
    if (needed <= capacity)
        return buffer;
    uchar* grown;
    // The shared byte is static storage and must not reach reallocMemory.
    if (buffer == shared) {
        grown = static_cast<uchar*>(ZuMemory::allocMemory(needed));
    } else {
        // The offset is taken before the reallocation because the block may move, which would
        // leave source pointing at freed memory. This is what lets a string be appended to itself.
        bool aliased = source >= buffer && source < buffer + capacity;
        std::size_t offset = aliased ? static_cast<std::size_t>(source - buffer) : 0;
        grown = static_cast<uchar*>(ZuMemory::reallocMemory(buffer, needed));
        if (aliased)
            source = grown + offset;
    }
    grown[needed - 1] = 0;
    capacity = needed;
    return grown;
}

}  // namespace

uchar* ZuString::assign(uchar* buffer, ZuULong& capacity, ZuULong& length, const uchar* source,
                        ZuULong n)
{
    ZuULong needed = capacityFor(n);
    buffer = growTo(buffer, capacity, needed, source, sharedEmpty());
    // Source may overlap the target, as when substring writes into its own string, hence memmove.
    // Taking bytes 2 to 5 of "hello" in place moves "llo" to the front without growing, and the
    // NUL then goes to index 3.
    if (n > 0)
        std::memmove(buffer, source, n);
    // Still being on the shared byte means n is 0 and the NUL is already there. Skipping the write
    // keeps strings in different threads from writing to the same byte.
    if (buffer != sharedEmpty())
        buffer[n] = 0;
    length = n;
    return buffer;
}

uchar* ZuString::append(uchar* buffer, ZuULong& capacity, ZuULong& length, const uchar* source,
                        ZuULong n)
{
    // Returning first allows a null source with length 0 and keeps the shared byte untouched.
    if (n == 0)
        return buffer;
    // Added in 64 bits so that an oversized total is refused, not wrapped. Appending "abc" to
    // itself needs 3 + 3 + 1 = 7 bytes.
    ZuULong needed = capacityFor(static_cast<std::uint64_t>(length) + n);
    buffer = growTo(buffer, capacity, needed, source, sharedEmpty());
    std::memmove(buffer + length, source, n);
    length += n;
    buffer[length] = 0;
    return buffer;
}

ZuULong ZuString::trim(uchar* buffer, ZuULong length, char extra)
{
    ZuULong begin = 0;
    // Needs no length check, because the closing NUL is never a trimmed byte unless the scan ends
    // there first.
    while (buffer[begin] != 0 && isTrimmed(buffer[begin], extra))
        ++begin;
    // Covers length 0 too, so length - 1 below cannot wrap. A NUL directly after the leading
    // blanks also ends the text here, even if more bytes follow.
    if (buffer[begin] == 0) {
        if (buffer != sharedEmpty())
            buffer[0] = 0;
        return 0;
    }
    // buffer[begin] is a kept byte, so the backward scan stops at begin at the latest.
    ZuULong end = length - 1;
    // NUL bytes at the end are dropped along with the blanks. For content of a blank, "ab", a
    // blank and a NUL (length 5), begin is 1, end falls from 4 to 2, and 2 bytes are kept.
    while (end > begin && (buffer[end] == 0 || isTrimmed(buffer[end], extra)))
        --end;
    ZuULong kept = end - begin + 1;
    std::memmove(buffer, buffer + begin, kept);
    buffer[kept] = 0;
    return kept;
}

// A null or empty s counts as found at 0. The search ends at the first NUL in the content, so text
// behind it is not found.
int ZuString::indexOf(const uchar* buffer, const char* s)
{
    if (s == nullptr || *s == 0)
        return 0;
    const char* text = reinterpret_cast<const char*>(buffer);
    const char* found = std::strstr(text, s);
    return found == nullptr ? -1 : static_cast<int>(found - text);
}

int ZuString::lastIndexOf(const uchar* buffer, ZuULong length, char ch)
{
    // The index runs one ahead of the byte tested because an unsigned counter cannot go below 0.
    // The scan goes by length, so unlike indexOf it also sees bytes behind an embedded NUL.
    for (ZuULong i = length; i > 0; --i) {
        if (buffer[i - 1] == static_cast<uchar>(ch))
            return static_cast<int>(i - 1);
    }
    return -1;
}

void ZuString::replace(uchar* buffer, ZuULong length, char from, char to)
{
    for (ZuULong i = 0; i < length; ++i) {
        if (buffer[i] == static_cast<uchar>(from))
            buffer[i] = static_cast<uchar>(to);
    }
}

bool ZuString::startsWith(const uchar* buffer, const char* prefix)
{
    if (prefix == nullptr)
        return true;
    std::size_t n = std::strlen(prefix);
    // strncmp stops at the buffer's NUL, so a prefix longer than the string gives false without
    // reading past the end.
    return std::strncmp(reinterpret_cast<const char*>(buffer), prefix, n) == 0;
}

// ---- replacing and extending ----------------------------------------------------------------

ZuString& ZuString::operator=(const char* text)
{
    return assign(text);
}

ZuString& ZuString::assign(const char* text)
{
    // Null becomes length 0, which empties the string but keeps its block.
    return assign(bytesOf(text), textLength(text));
}

ZuString& ZuString::assign(const char* bytes, ZuULong n)
{
    return assign(bytesOf(bytes), n);
}

ZuString& ZuString::assign(const uchar* bytes, ZuULong n)
{
    buffer = assign(buffer, capacity, len, bytes, n);
    return *this;
}

// Takes the half-open range from begin to end: "hello" with 1 and 3 gives "el". The range is not
// checked against the text, so the caller must keep it inside.
ZuString& ZuString::assign(const char* text, ZuULong begin, ZuULong end)
{
    if (end <= begin)
        return assign(bytesOf(text), 0);
    return assign(bytesOf(text) + begin, end - begin);
}

ZuString& ZuString::operator=(const ZuString& other)
{
    return assign(other);
}

ZuString& ZuString::operator=(ZuString&& other) noexcept
{
    // Without this test, moving a string onto itself would free its block and leave it empty.
    if (this != &other) {
        if (!onSharedEmpty())
            ZuMemory::freeMemory(buffer);
        buffer = other.buffer;
        len = other.len;
        capacity = other.capacity;
        other.buffer = sharedEmpty();
        other.len = 0;
        other.capacity = 1;
    }
    return *this;
}

ZuString& ZuString::assign(const ZuString& other)
{
    if (this == &other)
        return *this;
    // Copies by length, embedded NULs included. The other string's spare capacity is not taken
    // over.
    return assign(other.buffer, other.len);
}

ZuString& ZuString::append(const char* text)
{
    return append(bytesOf(text), textLength(text));
}

ZuString& ZuString::operator+=(const char* text)
{
    return append(text);
}

ZuString& ZuString::append(const ZuString& other)
{
    return append(other.buffer, other.len);
}

ZuString& ZuString::operator+=(const ZuString& other)
{
    return append(other);
}

ZuString& ZuString::append(const uchar* bytes, ZuULong n)
{
    buffer = append(buffer, capacity, len, bytes, n);
    return *this;
}

ZuString& ZuString::append(const char* bytes, ZuULong n)
{
    return append(bytesOf(bytes), n);
}

ZuString& ZuString::append(int ch)
{
    // Only the low 8 bits count, so 0x141 appends 'A'. A value of 0 appends a NUL as content and
    // the length grows by one.
    uchar byte = static_cast<uchar>(ch & 0xFF);
    return append(&byte, 1);
}

ZuString& ZuString::truncate(ZuULong pos)
{
    // The limit is the capacity, not the length, so this can also lengthen the string. After
    // resize(10) on an empty string a caller can fill the buffer and set the length with
    // truncate(4); a pos of 20 would become 10. On the shared byte the limit is 0.
    if (pos > capacity - 1)
        pos = capacity - 1;
    len = pos;
    if (!onSharedEmpty())
        buffer[len] = 0;
    return *this;
}

// Sets the capacity to exactly n content bytes plus the NUL, growing or shrinking. The length does
// not grow with it; it is only cut to n when the content no longer fits.
ZuString& ZuString::resize(ZuULong n)
{
    if (n == 0) {
        if (!onSharedEmpty())
            ZuMemory::freeMemory(buffer);
        buffer = sharedEmpty();
        len = 0;
        capacity = 1;
        return *this;
    }
    ZuULong needed = capacityFor(n);
    if (onSharedEmpty()) {
        uchar* fresh = static_cast<uchar*>(ZuMemory::allocMemory(needed));
        // Zeroed so that bytes a caller exposes with truncate() are never stale heap data.
        std::memset(fresh, 0, needed);
        buffer = fresh;
        len = 0;
    } else {
        uchar* changed = static_cast<uchar*>(ZuMemory::reallocMemory(buffer, needed));
        // capacity still holds the old size here, which marks where the new bytes begin, so it
        // must be updated only afterwards.
        if (needed > capacity)
            std::memset(changed + capacity, 0, needed - capacity);
        buffer = changed;
        if (len > n)
            len = n;
        buffer[len] = 0;
    }
    capacity = needed;
    buffer[n] = 0;
    return *this;
}

ZuString& ZuString::clear()
{
    // Gives the block back, whereas truncate(0) keeps it for reuse.
    return resize(0);
}

ZuString& ZuString::fill(uchar ch)
{
    if (len > 0)
        std::memset(buffer, ch, len);
    return *this;
}

ZuString& ZuString::replace(char from, char to)
{
    replace(buffer, len, from, to);
    return *this;
}

ZuString& ZuString::trim(char extra)
{
    len = trim(buffer, len, extra);
    return *this;
}

ZuString& ZuString::toLowerCase()
{
    // Stops at the first NUL, so bytes behind an embedded one stay as they are and the shared byte
    // is never written. The unsigned byte type matters: tolower is undefined for negative values
    // other than EOF.
    for (uchar* p = buffer; *p != 0; ++p)
        *p = static_cast<uchar>(std::tolower(*p));
    return *this;
}

ZuString& ZuString::toUpperCase()
{
    for (uchar* p = buffer; *p != 0; ++p)
        *p = static_cast<uchar>(std::toupper(*p));
    return *this;
}

// ---- reading --------------------------------------------------------------------------------

int ZuString::charAt(ZuULong pos) const
{
    return pos < len ? signedByte(buffer[pos]) : -1;
}

int ZuString::compare(const char* text) const
{
    if (text == nullptr)
        text = "";
    // Compares up to the first NUL on either side, and the result is reduced to -1, 0 or 1.
    int result = std::strcmp(reinterpret_cast<const char*>(buffer), text);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

int ZuString::compare(const ZuString& other) const
{
    return compare(static_cast<const char*>(other));
}

bool ZuString::equals(const char* text) const
{
    return compare(text) == 0;
}

bool ZuString::equals(const ZuString& other) const
{
    // Compares whole contents by length, unlike the overload for plain text. Content "ab", NUL,
    // "c" equals the literal "ab" there, but not a ZuString holding "ab", since 4 differs from 2.
    return len == other.len && (len == 0 || std::memcmp(buffer, other.buffer, len) == 0);
}

int ZuString::indexOf(const char* s) const
{
    return indexOf(buffer, s);
}

int ZuString::lastIndexOf(char ch) const
{
    return lastIndexOf(buffer, len, ch);
}

bool ZuString::startsWith(const char* prefix) const
{
    return startsWith(buffer, prefix);
}

bool ZuString::startsWith(int ch) const
{
    // An empty string reads its NUL here and so matches 0.
    return signedByte(buffer[0]) == ch;
}

ZuString& ZuString::substring(ZuULong begin, ZuULong end, ZuString& out) const
{
    // A range outside the content gives an empty result and no exception. out may be this very
    // string.
    if (begin >= len || end > len || end < begin)
        return out.truncate(0);
    return out.assign(buffer + begin, end - begin);
}

ZuString& ZuString::substring(ZuULong begin, ZuString& out) const
{
    if (begin >= len)
        return out.truncate(0);
    return out.assign(buffer + begin, len - begin);
}

// Cuts at the first occurrence of sep, which goes to neither side; when it is absent, left and
// right stay unchanged. "key = value" with "=" is found at 4, giving "key " and " value", or "key"
// and "value" with trim.
bool ZuString::split(const char* sep, ZuString& left, ZuString& right, bool trim) const
{
    int pos = indexOf(sep);
    if (pos < 0)
        return false;
    ZuULong at = static_cast<ZuULong>(pos);
    ZuULong after = at + textLength(sep);
    // Built aside first: left or right may be this string itself, and a failed allocation must
    // leave all three unchanged.
    ZuString newLeft(buffer, at);
    ZuString newRight(buffer + after, len - after);
    if (trim) {
        newLeft.trim(' ');
        newRight.trim(' ');
    }
    // The casts select the move assignment, which allocates nothing and cannot throw, so either
    // both results are stored or neither.
    left = static_cast<ZuString&&>(newLeft);
    right = static_cast<ZuString&&>(newRight);
    return true;
}

// ---- free operators -------------------------------------------------------------------------

bool operator==(const ZuString& a, const ZuString& b)
{
    return a.equals(b);
}

bool operator==(const ZuString& a, const char* b)
{
    return a.equals(b);
}

bool operator==(const char* a, const ZuString& b)
{
    return b.equals(a);
}

namespace {

ZuString concatenate(const uchar* a, ZuULong aLength, const uchar* b, ZuULong bLength)
{
    // capacityFor refuses an oversized total, and subtracting 1 turns its result back into a
    // content length. Reserving it up front lets both appends run without reallocating: 3 and 4
    // bytes give capacity 8.
    ZuULong total = capacityFor(static_cast<std::uint64_t>(aLength) + bLength) - 1;
    ZuString result(total);
    result.append(a, aLength).append(b, bLength);
    return result;
}

}  // namespace

ZuString operator+(const ZuString& a, const ZuString& b)
{
    return concatenate(a.getBuf(), a.length(), b.getBuf(), b.length());
}

ZuString operator+(const ZuString& a, const char* b)
{
    return concatenate(a.getBuf(), a.length(), bytesOf(b), textLength(b));
}

ZuString operator+(const char* a, const ZuString& b)
{
    return concatenate(bytesOf(a), textLength(a), b.getBuf(), b.length());
}

// ---- ZuFormattedString ----------------------------------------------------------------------

ZuFormattedString::ZuFormattedString() = default;

ZuFormattedString::ZuFormattedString(ZuULong n) : ZuString(n) {}

// Room for 1024 characters makes the capacity 1025, which is just what formatV's stack buffer
// holds, so this path needs no second heap block.
ZuFormattedString::ZuFormattedString(const char* fmt, ...) : ZuString(ZuULong{1024})
{
    va_list args;
    va_start(args, fmt);
    formatV(fmt, args);
    va_end(args);
}

ZuFormattedString::ZuFormattedString(const ZuFormattedString& other) : ZuString(other) {}

ZuFormattedString& ZuFormattedString::operator=(const ZuFormattedString& other)
{
    ZuString::operator=(other);
    return *this;
}

ZuFormattedString::~ZuFormattedString() = default;

ZuString& ZuFormattedString::format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    formatV(fmt, args);
    va_end(args);
    return *this;
}

ZuString& ZuFormattedString::formatV(const char* fmt, va_list args)
{
    // Capacity 1 occurs only on the shared byte, so the string gets a block of its own before
    // anything is written.
    if (capacity < 2)
        resize(1024);
    // Formatted aside, so that arguments pointing into this very buffer read intact text.
    constexpr ZuULong STACK_SIZE = 1025;
    uchar stackBuffer[STACK_SIZE];
    uchar* work = stackBuffer;
    if (capacity > STACK_SIZE)
        work = static_cast<uchar*>(ZuMemory::allocMemory(capacity));
    int produced = std::vsnprintf(reinterpret_cast<char*>(work), capacity, fmt, args);
    ZuULong n = 0;
    // vsnprintf returns the length the full text would have, or a negative value on error, which
    // leaves the string empty. With capacity 129 and a result of 200, n becomes 128 and the rest
    // is cut off.
    if (produced > 0)
        n = static_cast<std::uint64_t>(produced) < capacity ? static_cast<ZuULong>(produced)
                                                           : capacity - 1;
    std::memcpy(buffer, work, n);
    buffer[n] = 0;
    len = n;
    if (work != stackBuffer)
        ZuMemory::freeMemory(work);
    return *this;
}

// ---- ZuNumberString -------------------------------------------------------------------------

ZuNumberString::ZuNumberString(int value, const char* fmt)
    : ZuFormattedString(ZuULong{128}), numberType(TYPE_INT)
{
    // A caller's fmt must consume exactly one int. The text is limited to the 128 characters
    // reserved above.
    format(fmt == nullptr ? "%d" : fmt, value);
}

ZuNumberString::ZuNumberString(ZuULong value, const char* fmt)
    : ZuFormattedString(ZuULong{128}), numberType(TYPE_ULONG)
{
    // The cast makes the argument match %u whatever integer type ZuULong is; a caller's fmt must
    // expect an unsigned int as well.
    format(fmt == nullptr ? "%u" : fmt, static_cast<unsigned>(value));
}

ZuNumberString::ZuNumberString(const ZuNumberString& other)
    : ZuFormattedString(other), numberType(other.numberType)
{
}

ZuNumberString& ZuNumberString::operator=(const ZuNumberString& other)
{
    ZuFormattedString::operator=(other);
    numberType = other.numberType;
    return *this;
}

ZuNumberString::~ZuNumberString() = default;
