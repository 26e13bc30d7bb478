/*
 * Checks and measures UTF-8 by byte patterns and fetches errno texts. Only isValidUtf8 decodes
 * characters, and isUsablePath relies on it. utf8Prefix and utf8Count just tell continuation bytes
 * from the others, so their results are exact only for valid text.
 */
#include "OsText.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace os {

bool isValidUtf8(const char* bytes, std::size_t n)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t follow;
        unsigned cp;
        if (c >= 0xC2 && c <= 0xDF) {
            follow = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            follow = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            follow = 3;
            cp = c & 0x07;
        } else {
            return false;  // continuation byte, C0/C1 overlong lead or F5..FF
        }
        // The lead byte and its follow bytes must all fit: with 2 bytes left and follow 2 the
        // character is cut short, and the loop below would read past the end.
        if (n - i <= follow)
            return false;
        for (std::size_t k = 1; k <= follow; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The lead byte's range alone lets these through: E0 80 80 decodes to 0 (overlong), ED A0
        // 80 to D800 (a surrogate), F4 90 80 80 to 110000.
        if ((follow == 2 && cp < 0x800) || (follow == 3 && cp < 0x10000) || cp > 0x10FFFF
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += follow + 1;
    }
    return true;
}

std::size_t utf8Prefix(const char* text, std::size_t length, std::size_t maxBytes)
{
    if (length <= maxBytes)
        return length;
    // text[maxBytes] can be read because length is larger. For the bytes 61 C3 A9 and maxBytes 2,
    // A9 is a continuation byte, so cut moves back to C3 and 1 is returned.
    std::size_t cut = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the character that does not fit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

std::size_t utf8Count(const char* text, std::size_t length)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

bool isUsablePath(const char* utf8)
{
    if (utf8 == nullptr)
        return false;
    std::size_t n = std::strlen(utf8);
    return n < PATH_MAX && isValidUtf8(utf8, n);
}

std::string errorText(int code)
{
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string();
}

int lastError()
{
    return errno;
}

}  // namespace os
