#pragma once
// AccessAddress: an address range of the .htaccess access directives ("Allow from", "Deny from",
// "Require ip") and of the expression test -ipmatch, written as Apache takes it:
//     10.1.2.3           one IPv4 address
//     10.1  10.1.        the addresses that start with these whole bytes (10.1.0.0/16)
//     10.0.0.0/8         a prefix length
//     10.0.0.0/255.0.0.0 a net mask
//     2001:db8::1  2001:db8::/32  ::1   IPv6, alone or with a prefix length
// IPv4 addresses are kept in their IPv6-mapped form, so a peer that reaches an IPv6 listener
// from an IPv4 address ("::ffff:10.1.2.3") matches the IPv4 ranges.
//
// A value type: copy it freely; every operation is thread-safe.

#include <array>
#include <string>

class AccessAddress {
public:
    // The range text (above) as a range; false when it is none (a host name, for example).
    static bool parse(const std::string& text, AccessAddress& out);
    // The text as one address (IPv4, IPv6, or IPv4 mapped into IPv6); false when it is none.
    static bool parseAddress(const char* text, std::array<unsigned char, 16>& bytes);

    // True when address (the text of a peer's or the server's address) lies in the range; an
    // address that does not parse lies in none.
    bool contains(const char* address) const;

    // The loopback ranges: 127.0.0.0/8 and ::1.
    static const std::array<AccessAddress, 2>& loopback();
    // 127.0.0.0/8 or ::1.
    static bool isLoopback(const char* address);
    // Both texts are the same address (in any of their forms).
    static bool sameAddress(const char* a, const char* b);

private:
    std::array<unsigned char, 16> network{};
    std::array<unsigned char, 16> mask{};
};
