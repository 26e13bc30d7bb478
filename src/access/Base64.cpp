// Base64 codec (RFC 4648 section 4). Decoding stops at the first byte outside the alphabet and
// ignores padding; every length is bounded by the caller's output size.

#include "Base64.h"

#include <array>
#include <climits>
#include <cstddef>
#include <utility>

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uchar OUTSIDE = 64;  // decode-table mark of a byte outside the alphabet

// Byte -> six-bit value; every other byte ("=" and NUL included) -> 64.
constexpr std::array<uchar, 256> makeDecodeTable()
{
    std::array<uchar, 256> table{};
    for (auto& value : table)
        value = OUTSIDE;
    for (int i = 0; i < 64; ++i)
        table[static_cast<uchar>(ALPHABET[i])] = static_cast<uchar>(i);
    return table;
}

constexpr std::array<uchar, 256> DECODE = makeDecodeTable();

// Counts the leading alphabet bytes. NUL maps to OUTSIDE, so the scan stops at the end of the text
// at the latest. The cast to uchar matters: a plain char may be negative and would index before
// the table.
std::size_t alphabetPrefix(const char* text)
{
    std::size_t n = 0;
    if (text == nullptr)
        return 0;
    while (DECODE[static_cast<uchar>(text[n])] != OUTSIDE)
        ++n;
    return n;
}

// Decoded size of n alphabet bytes: 3 per full group; a last group of 2, 3 or 4 values gives
// 1, 2 or 3 bytes, a single value nothing.
std::size_t decodedSize(std::size_t n)
{
    // Seven values are one full group and a rest of 3: 3 + 2 = 5 bytes.
    std::size_t rest = n % 4;
    return n / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

int clampToInt(std::size_t value)
{
    return value > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

// Decodes the n leading alphabet bytes of text into output, writing at most limit bytes.
std::size_t decodeInto(uchar* output, std::size_t limit, const char* text, std::size_t n)
{
    std::size_t written = 0;
    std::size_t i = 0;
    auto put = [&](unsigned value) {
        if (written < limit)
            output[written++] = static_cast<uchar>(value & 0xFFu);
    };
    // "TWFu" has the values 19, 22, 5, 46 and gives 77, 97, 110, which is "Man". put masks off the
    // high bits left by the shifts and drops bytes past limit, so a group may be written in part.
    for (; i + 4 <= n && written < limit; i += 4) {
        unsigned a = DECODE[static_cast<uchar>(text[i])];
        unsigned b = DECODE[static_cast<uchar>(text[i + 1])];
        unsigned c = DECODE[static_cast<uchar>(text[i + 2])];
        unsigned d = DECODE[static_cast<uchar>(text[i + 3])];
        put(a << 2 | b >> 4);
        put(b << 4 | c >> 2);
        put(c << 6 | d);
    }
    std::size_t rest = n - i;
    // If the loop stopped because output is full, rest may be 4 or more; the second test keeps
    // that from being read as a last group. "TQ" gives one byte, "TWE" two.
    if (rest >= 2 && written < limit) {
        unsigned a = DECODE[static_cast<uchar>(text[i])];
        unsigned b = DECODE[static_cast<uchar>(text[i + 1])];
        put(a << 2 | b >> 4);
        if (rest == 3)
            put(b << 4 | static_cast<unsigned>(DECODE[static_cast<uchar>(text[i + 2])]) >> 2);
    }
    return written;
}

}  // namespace

// An upper bound with room for the final NUL: a partial group counts as a full one, so "TQ" gives
// 4 though it decodes to one byte. Null or empty text gives 1.
int base64DecodeLen(const char* text)
{
    std::size_t n = alphabetPrefix(text);
    std::size_t groups = n / 4 + (n % 4 != 0 ? 1 : 0);
    if (groups > (static_cast<std::size_t>(INT_MAX) - 1) / 3)
        return INT_MAX;
    return static_cast<int>(groups * 3 + 1);
}

// The caller must provide decodedSize(n) + 1 bytes; the result does not count the NUL.
int base64Decode(uchar* output, const char* text)
{
    std::size_t n = alphabetPrefix(text);
    std::size_t written = decodeInto(output, decodedSize(n), text, n);
    output[written] = 0;
    return clampToInt(written);
}

int base64Decode(uchar* output, ZuULong outputSize, const char* text)
{
    // Also keeps outputSize - 1 from wrapping. With size 3, "TWFu" gives "Ma", a NUL and the
    // result 2.
    if (outputSize == 0 || output == nullptr)
        return 0;
    std::size_t n = alphabetPrefix(text);
    std::size_t written = decodeInto(output, outputSize - 1, text, n);
    output[written] = 0;
    return clampToInt(written);
}

ZuULong base64Decode(const char* text, ZuString& out)
{
    std::size_t n = alphabetPrefix(text);
    std::size_t size = decodedSize(n);
    ZuString decoded(static_cast<ZuULong>(size));
    std::size_t written = decodeInto(decoded.getBuf(), size, text, n);
    decoded.truncate(static_cast<ZuULong>(written));
    // out is replaced only after decoding has ended, so text may point into out's old contents.
    out = std::move(decoded);
    return static_cast<ZuULong>(written);
}

// Counts the padding and the NUL: 1 to 3 bytes need 5, 4 bytes need 9. A negative n counts as 0
// and gives 1.
int base64EncodeLen(int n)
{
    if (n < 0)
        n = 0;
    std::size_t groups = (static_cast<std::size_t>(n) + 2) / 3;
    return clampToInt(groups * 4 + 1);
}

// Needs base64EncodeLen(count) chars in output. Unlike the decoders, it counts the NUL in its
// result.
int base64Encode(char* output, const uchar* bytes, int count)
{
    std::size_t n = count < 0 ? 0 : static_cast<std::size_t>(count);
    std::size_t out = 0;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = static_cast<unsigned>(bytes[i]) << 16
                     | static_cast<unsigned>(bytes[i + 1]) << 8 | bytes[i + 2];
        output[out++] = ALPHABET[v >> 18 & 63];
        output[out++] = ALPHABET[v >> 12 & 63];
        output[out++] = ALPHABET[v >> 6 & 63];
        output[out++] = ALPHABET[v & 63];
    }
    std::size_t rest = n - i;
    if (rest > 0) {
        // The missing bytes stay zero bits: "M" gives "TQ==", "Ma" gives "TWE=".
        unsigned v = static_cast<unsigned>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<unsigned>(bytes[i + 1]) << 8;
        output[out++] = ALPHABET[v >> 18 & 63];
        output[out++] = ALPHABET[v >> 12 & 63];
        output[out++] = rest == 2 ? ALPHABET[v >> 6 & 63] : '=';
        output[out++] = '=';
    }
    output[out] = 0;
    return clampToInt(out + 1);
}
