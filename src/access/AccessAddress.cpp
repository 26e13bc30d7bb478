/*
 * Turns the text of an address or range into 16 network bytes and 16 mask bytes, and tests
 * addresses against them. IPv4 is first mapped into IPv6 form, so one byte-by-byte comparison
 * serves both families. parse clears the network bits outside the mask, and contains relies on
 * that, since it masks just the tested address. A failed parse may leave out partly written, so
 * its result must be checked before out is used.
 */
#include "AccessAddress.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

using Bytes = std::array<unsigned char, 16>;

// The IPv4 address at the end of an IPv4-mapped IPv6 address: ::ffff:a.b.c.d.
void mapIPv4(const unsigned char ipv4[4], Bytes& out)
{
    out.fill(0);
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, ipv4, 4);
}

// A mask of the first bits bits.
Bytes prefixMask(int bits)
{
    Bytes mask{};
    // For 20 bits, bytes 0 and 1 become 0xFF, byte 2 has take 4 and becomes 0xF0 (the cast drops
    // what was shifted past the byte), and the rest stay 0.
    for (int i = 0; i < 16; ++i) {
        int take = bits - i * 8;
        if (take >= 8)
            mask[static_cast<std::size_t>(i)] = 0xFF;
        else if (take > 0)
            mask[static_cast<std::size_t>(i)] = static_cast<unsigned char>(0xFF << (8 - take));
    }
    return mask;
}

// A decimal number of at most digits digits from 0 to limit; false otherwise.
bool readNumber(const std::string& text, int limit, int& value)
{
    // With three digits at most, atoi cannot overflow. Leading zeros are still decimal: "010" is
    // 10.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::atoi(text.c_str());
    return value <= limit;
}

// "10", "10.1", "10.1.2" (with or without a final "."): the whole bytes given, and their count.
bool parsePartialIPv4(std::string text, unsigned char bytes[4], int& count)
{
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    count = 0;
    std::size_t at = 0;
    while (count < 4) {
        std::size_t dot = text.find('.', at);
        int value = 0;
        if (!readNumber(text.substr(at, dot == std::string::npos ? std::string::npos : dot - at),
                        255, value))
            return false;
        bytes[count++] = static_cast<unsigned char>(value);
        if (dot == std::string::npos)
            return true;
        at = dot + 1;
    }
    // Four numbers were read and a dot still follows, as in "1.2.3.4.5".
    return false;
}

}  // namespace

bool AccessAddress::parseAddress(const char* text, Bytes& bytes)
{
    unsigned char ipv4[4];
    if (inet_pton(AF_INET, text, ipv4) == 1) {
        mapIPv4(ipv4, bytes);
        return true;
    }
    return inet_pton(AF_INET6, text, bytes.data()) == 1;
}

bool AccessAddress::parse(const std::string& text, AccessAddress& out)
{
    std::size_t slash = text.find('/');
    std::string host = text.substr(0, slash);
    bool ipv6 = host.find(':') != std::string::npos;
    int bits = 0;
    if (ipv6) {
        if (inet_pton(AF_INET6, host.c_str(), out.network.data()) != 1)
            return false;
        bits = 128;
    } else {
        unsigned char ipv4[4] = {0, 0, 0, 0};
        int count = 0;
        if (!parsePartialIPv4(host, ipv4, count))
            return false;
        // A partial address names its whole bytes; one given with a prefix must be whole.
        if (slash != std::string::npos && count != 4)
            return false;
        mapIPv4(ipv4, out.network);
        // The 12 bytes before the IPv4 part always count: "10.1" gives 96 + 16 = 112 bits.
        bits = 96 + 8 * count;
    }
    if (slash != std::string::npos) {
        std::string suffix = text.substr(slash + 1);
        int length = 0;
        unsigned char netmask[4];
        if (readNumber(suffix, ipv6 ? 128 : 32, length)) {
            // An IPv4 length is moved past the mapped prefix: /8 becomes 104.
            bits = ipv6 ? length : 96 + length;
        } else if (!ipv6 && inet_pton(AF_INET, suffix.c_str(), netmask) == 1) {
            // The leading 0xFF bytes keep the ::ffff prefix significant, so an IPv4 net mask
            // cannot match other IPv6 addresses. The mask is taken bit for bit, even when its ones
            // are not contiguous.
            out.mask.fill(0xFF);
            std::memcpy(out.mask.data() + 12, netmask, 4);
            for (std::size_t i = 0; i < 16; ++i)
                out.network[i] &= out.mask[i];
            return true;
        } else {
            return false;
        }
    }
    out.mask = prefixMask(bits);
    for (std::size_t i = 0; i < 16; ++i)
        out.network[i] &= out.mask[i];
    return true;
}

bool AccessAddress::contains(const char* address) const
{
    Bytes bytes{};
    if (address == nullptr || !parseAddress(address, bytes))
        return false;
    for (std::size_t i = 0; i < 16; ++i) {
        if ((bytes[i] & mask[i]) != network[i])
            return false;
    }
    return true;
}

const std::array<AccessAddress, 2>& AccessAddress::loopback()
{
    // Built once, on the first call; both texts are constants that parse accepts, so the results
    // are not checked.
    static const std::array<AccessAddress, 2> ranges = [] {
        std::array<AccessAddress, 2> made;
        parse("127.0.0.0/8", made[0]);
        parse("::1", made[1]);
        return made;
    }();
    return ranges;
}

bool AccessAddress::isLoopback(const char* address)
{
    return loopback()[0].contains(address) || loopback()[1].contains(address);
}

bool AccessAddress::sameAddress(const char* a, const char* b)
{
    Bytes first{};
    Bytes second{};
    return a != nullptr && b != nullptr && parseAddress(a, first) && parseAddress(b, second)
           && first == second;
}
