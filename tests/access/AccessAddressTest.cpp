// The address ranges of Allow, Deny, Require ip and -ipmatch.

#include "access/AccessAddress.h"

#include <gtest/gtest.h>

#include <string>

// Parses each textual range into an AccessAddress and checks which client addresses it contains,
// then checks texts that parse must refuse and the static loopback and equality helpers.
TEST(AccessAddress, RangesAsApacheWritesThem)
{
    struct Case {
        const char* range;
        const char* address;
        bool contained;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", true},         {"10.1.2.3", "10.1.2.4", false},
        {"10.1", "10.1.200.7", true},           {"10.1.", "10.1.0.1", true},
        {"10.1", "10.10.0.1", false},           {"10", "10.255.255.255", true},
        {"10.0.0.0/8", "10.9.9.9", true},       {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.128/25", "10.1.2.200", true},  {"10.1.2.128/25", "10.1.2.100", false},
        {"10.1.0.0/255.255.0.0", "10.1.9.9", true},
        {"10.1.0.0/255.255.0.0", "10.2.0.0", false},
        {"0.0.0.0/0", "203.0.113.5", true},
        {"2001:db8::/32", "2001:db8:1::9", true}, {"2001:db8::/32", "2001:db9::1", false},
        {"::1", "::1", true},                    {"::1", "127.0.0.1", false},
        // An IPv4 client of an IPv6 listener.
        {"10.1.2.0/24", "::ffff:10.1.2.3", true},
        {"10.1.2.0/24", "not an address", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " " + c.address);
        AccessAddress range;
        // ASSERT ends the whole test here, since contains would say nothing useful about a range
        // that failed to parse.
        ASSERT_TRUE(AccessAddress::parse(c.range, range));
        EXPECT_EQ(range.contains(c.address), c.contained);
    }
    // Refused are host names, octets above 255, empty or surplus parts, a prefix on a partial
    // address, and prefixes beyond 32 or 128 bits.
    for (const char* none : {"example.com", "10.1.2.3.4", "256.1.1.1", "10.1/8", "10.0.0.0/33",
                             "2001:db8::/129", "10.0.0.0/255.0.0.0.0", "", "1..2"}) {
        AccessAddress range;
        EXPECT_FALSE(AccessAddress::parse(none, range)) << none;
    }
    EXPECT_TRUE(AccessAddress::isLoopback("127.8.9.1"));
    EXPECT_TRUE(AccessAddress::isLoopback("::1"));
    EXPECT_FALSE(AccessAddress::isLoopback("10.0.0.1"));
    // The IPv4-mapped IPv6 form equals its plain IPv4 address.
    EXPECT_TRUE(AccessAddress::sameAddress("10.0.0.1", "::ffff:10.0.0.1"));
    EXPECT_FALSE(AccessAddress::sameAddress("10.0.0.1", "10.0.0.2"));
}
