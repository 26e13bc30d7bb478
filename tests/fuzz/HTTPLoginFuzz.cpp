// Fuzz target: the Authorization header of Basic authentication (HTTPLogin's parsing) and the
// Base64 codec under it.
//
// Input: an Authorization header value. The invariants: the header is either refused with the
// documented status (400 or 501) or gives the user name that an independent reading of
// "Basic <base64 of user:password>" gives; every Base64 decoder writes only inside the output
// size it was given and they all agree; encoding and decoding are inverse.

#include "FuzzSupport.h"

#include "access/Base64.h"
#include "access/HTTPLogin.h"
#include "http/HTTPHeaderException.h"
#include "http/HTTPRequest.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

bool isTrimmed(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trimmed(const std::string& s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isTrimmed(s[b]))
        ++b;
    while (e > b && isTrimmed(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Lenient Base64: the leading alphabet bytes, six bits each, whole bytes only.
std::string referenceDecode(const std::string& text)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        std::size_t value = alphabet.find(c);
        if (c == '\0' || value == std::string::npos)
            break;
        bits = (bits << 6 | static_cast<unsigned>(value)) & 0xFFFFu;
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xFFu);
        }
    }
    return out;
}

// The user name an independent reading of the header gives; nullopt when it must be refused.
std::optional<std::string> expectedUser(const std::string& header, int& status)
{
    if (header.empty())
        return std::string();
    std::size_t blank = header.find(' ');
    status = 400;
    if (blank == std::string::npos)
        return std::nullopt;
    status = 501;
    if (strcasecmp(trimmed(header.substr(0, blank)).c_str(), "Basic") != 0)
        return std::nullopt;
    std::string decoded = referenceDecode(trimmed(header.substr(blank + 1)));
    std::size_t colon = decoded.find(':');
    status = 400;
    // Credentials holding a NUL are refused, never cut.
    if (colon == std::string::npos || decoded.find('\0') != std::string::npos)
        return std::nullopt;
    return trimmed(decoded.substr(0, colon));
}

void checkLogin(const std::string& header)
{
    HTTPRequest request(nullptr, nullptr);
    request.headers.put("AUTHORIZATION", header.c_str());
    int status = 0;
    std::optional<std::string> expected = expectedUser(header, status);
    try {
        HTTPLogin login(&request, nullptr);
        fuzz::require(expected.has_value(), "a header that should be refused was taken", header);
        fuzz::require(*expected == static_cast<const char*>(login.getUser()),
                      "the user name differs from the independent reading", header);
    } catch (const HTTPHeaderException& e) {
        fuzz::require(!expected.has_value(), "a well-formed header was refused", header);
        fuzz::require(e.getStatus().code == status, "refused with an unexpected status", header);
    }
}

void checkDecoders(const std::string& text, std::size_t smallSize)
{
    std::string expected = referenceDecode(text);
    int needed = base64DecodeLen(text.c_str());
    fuzz::require(needed >= 1 && static_cast<std::size_t>(needed) >= expected.size() + 1,
                  "base64DecodeLen is too small", text);

    // Buffers of exactly the promised size, so AddressSanitizer sees any byte written past them.
    std::vector<uchar> full(static_cast<std::size_t>(needed));
    int n = base64Decode(full.data(), text.c_str());
    fuzz::require(n == static_cast<int>(expected.size())
                      && std::memcmp(full.data(), expected.data(), expected.size()) == 0
                      && full[expected.size()] == 0,
                  "base64Decode differs from the reference", text);

    auto bounded = std::make_unique<uchar[]>(smallSize + 1);
    int m = base64Decode(bounded.get(), static_cast<ZuULong>(smallSize), text.c_str());
    std::size_t fits = smallSize == 0 ? 0 : std::min(smallSize - 1, expected.size());
    fuzz::require(m == static_cast<int>(fits)
                      && std::memcmp(bounded.get(), expected.data(), fits) == 0
                      && (smallSize == 0 || bounded[fits] == 0),
                  "the bounded base64Decode differs from the reference", text);

    ZuString decoded;
    ZuULong k = base64Decode(text.c_str(), decoded);
    fuzz::require(k == expected.size() && decoded.length() == k
                      && std::memcmp(decoded.getBuf(), expected.data(), k) == 0,
                  "base64Decode into a ZuString differs from the reference", text);
}

// Encoding any bytes and decoding the result gives the bytes back.
void checkRoundTrip(const std::uint8_t* data, std::size_t size)
{
    int count = static_cast<int>(size);
    std::vector<char> encoded(static_cast<std::size_t>(base64EncodeLen(count)));
    int length = base64Encode(encoded.data(), data, count);
    fuzz::require(length == static_cast<int>(encoded.size())
                      && std::strlen(encoded.data()) + 1 == encoded.size(),
                  "base64Encode wrote another length than promised");
    ZuString decoded;
    ZuULong k = base64Decode(encoded.data(), decoded);
    fuzz::require(k == size && (size == 0 || std::memcmp(decoded.getBuf(), data, size) == 0),
                  "decoding an encoded text does not give the bytes back", encoded.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string header = fuzz::textOf(data, size);
    checkLogin(header);
    checkDecoders(header, size % 7);
    std::size_t blank = header.find(' ');
    if (blank != std::string::npos)
        checkDecoders(header.substr(blank + 1), size % 7);
    checkRoundTrip(data, size);
    return 0;
}
