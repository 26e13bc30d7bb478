// Address records, address text conversions and name resolution. The system resolver itself
// (getaddrinfo, getnameinfo, getifaddrs) is the oracle for what names resolve to.

#include "ZuException.h"
#include "ZuIPAddress.h"
#include "ZuSocketUtils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// The result is in network byte order, as sin_addr expects it. A malformed text records a failure
// and yields 0, since the structure starts zeroed.
ZuULong v4(const char* text) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

in6_addr v6(const char* text) {
    in6_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// The reverse-lookup name of a loopback address, or "" when the system knows none.
std::string reverseName(const char* text) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = v4(text);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail when there is no name. Without it the numeric address would
    // come back and look like a host name.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0) {
        return "";
    }
    return host;
}

// True when an interface that is up has an address of family that is neither loopback nor
// (for IPv6) link-local.
bool hasRealInterfaceAddress(int family) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        // Entries without an address occur in this list, so the pointer is tested before the
        // family is read through it.
        if (!p->ifa_addr || p->ifa_addr->sa_family != family || (p->ifa_flags & IFF_LOOPBACK) ||
            !(p->ifa_flags & IFF_UP)) {
            continue;
        }
        if (family == AF_INET) {
            found = true;
        } else {
            const in6_addr& a = reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr;
            // Keeps an earlier hit, so that a link-local address later in the list does not undo
            // it.
            found = found || !IN6_IS_ADDR_LINKLOCAL(&a);
        }
    }
    ::freeifaddrs(list);
    return found;
}

TEST(ZuIPAddressTest, AddressTexts) {
    ZuString text;
    ZuSocketUtils::ipAddr2String(v4("192.168.100.200"), text);
    EXPECT_STREQ(text, "192.168.100.200");
    EXPECT_EQ(text.length(), 15u);
    // Reuses the string that holds the longer text: the length must drop from 15 to 8, with
    // nothing of the old address left.
    ZuSocketUtils::ipAddr2String(v4("10.0.0.1"), text);
    EXPECT_STREQ(text, "10.0.0.1");
    EXPECT_EQ(text.length(), 8u);

    const char* full = "1111:2222:3333:4444:5555:6666:7777:8888";
    ZuSocketUtils::ipAddr2String(v6(full), text);
    EXPECT_STREQ(text, full);
    // Eight groups of 4 digits and 7 colons: 32 + 7 = 39.
    EXPECT_EQ(text.length(), 39u);
    ZuSocketUtils::ipAddr2String(v6("0:0:0:0:0:0:0:1"), text);
    EXPECT_STREQ(text, "::1");
}

TEST(ZuIPAddressTest, TextToAddressConversions) {
    // A port behind the address is accepted and dropped, but it must be present after the colon
    // and fit 16 bits, so 99999 is refused. With a port, the IPv6 address stands in brackets.
    struct Case {
        int family;
        const char* text;
        int result;
        const char* address;  // canonical text of what is written, when result is 1
    } cases[] = {
        {AF_INET, "127.0.0.1", 1, "127.0.0.1"},
        {AF_INET, "1.2.3.4:80", 1, "1.2.3.4"},
        {AF_INET, "1.2.3.4:99999", 0, nullptr},
        {AF_INET, "1.2.3.4:", 0, nullptr},
        {AF_INET, "abc", 0, nullptr},
        {AF_INET, "", 0, nullptr},
        {AF_INET6, "127.0.0.1", 0, nullptr},
        {AF_INET6, "::1", 1, "::1"},
        {AF_INET6, "[fe80::2]:8080", 1, "fe80::2"},
        {AF_INET6, "[fe80::2", 0, nullptr},
        {AF_INET6, "::ffff:1.2.3.4", 1, "::ffff:1.2.3.4"},
        {99, "1.2.3.4", 0, nullptr},
    };
    for (const Case& c : cases) {
        unsigned char out[16];
        // A known fill pattern makes it visible whether a refused text has changed the output.
        std::memset(out, 0xAB, sizeof out);
        EXPECT_EQ(inet_pton2(c.family, c.text, out), c.result) << c.text;
        if (c.result == 1) {
            unsigned char want[16];
            ASSERT_EQ(::inet_pton(c.family, c.address, want), 1);
            // An IPv4 address fills only the first 4 bytes; the rest still holds the pattern and
            // must not be compared.
            EXPECT_EQ(std::memcmp(out, want, c.family == AF_INET ? 4 : 16), 0) << c.text;
        } else {
            for (unsigned char b : out) {
                ASSERT_EQ(b, 0xAB) << c.text << ": output touched";
            }
        }
    }
    in_addr a{};
    EXPECT_TRUE(ZuSocketUtils::ipAddr2INADDR("127.0.0.1", a));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&a);
    // Network order puts the first number of the text at the lowest address, whatever the byte
    // order of the machine.
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[3], 1);
    in6_addr b{};
    // The type of the second argument selects the family, so an IPv4 text is refused here.
    EXPECT_FALSE(ZuSocketUtils::ipAddr2INADDR("127.0.0.1", b));
}

TEST(ZuIPAddressTest, DottedTextsAndTheNoneAddress) {
    struct Case {
        const char* text;
        bool isAddress;
    } cases[] = {
        {"1.2.3.4", true},  {"10.0.0.255", true}, {"localhost", false},
        {"255.255.255.255", false},  // the "none" value itself counts as no address
        {"", false},        {"1.2.3.4.5", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZuSocketUtils::isIpAddress(c.text), c.isAddress) << c.text;
    }
    EXPECT_EQ(ZuSocketUtils::ipAddr2NBO("1.2.3.4"), v4("1.2.3.4"));
    // Unusable text is reported through the return value, not by an exception as in resolveHost.
    EXPECT_EQ(ZuSocketUtils::ipAddr2NBO("no address"), ZU_INADDR_NONE);
}

TEST(ZuIPAddressTest, RecordsFromHostTexts) {
    // An empty host gives the wildcard address in a record. resolveHost treats the same text
    // differently and returns the machine's own address.
    ZuIPAddress any("", 21);
    EXPECT_EQ(any.getIpAddress(), 0u);
    EXPECT_EQ(any.getPort(), 21);
    EXPECT_STREQ(any.getIpAddressStr(), "0.0.0.0");

    ZuIPAddress dotted("10.1.2.3", 80);
    EXPECT_EQ(dotted.getIpAddress(), v4("10.1.2.3"));
    EXPECT_STREQ(dotted.getIpAddressStr(), "10.1.2.3");

    // Relies on the machine mapping this name to 127.0.0.1.
    ZuIPAddress named("localhost", 8080);
    EXPECT_EQ(named.getIpAddress(), v4("127.0.0.1"));

    ZuIPAddressIPV6 any6("", 0);
    EXPECT_STREQ(any6.getIpAddressStr(), "::");
    ZuIPAddressIPV6 loop6("::1", 443);
    // in6_addr has no comparison operator, so its 16 bytes are compared directly.
    EXPECT_EQ(std::memcmp(&loop6.getIpAddress(), &in6addr_loopback, 16), 0);
    EXPECT_EQ(loop6.getPort(), 443);
    ZuIPAddressIPV6 copy(loop6);
    EXPECT_STREQ(copy.getIpAddressStr(), "::1");
}

TEST(ZuIPAddressTest, UnknownNamesThrowUnknownHostException) {
    struct Case {
        const char* expected;
        // Lambdas without captures convert to this pointer type, so each case can carry its own
        // call. The top-level domain .invalid is reserved and has no hosts.
        void (*resolve)();
    } cases[] = {
        {"Cannot resolve IP adress for host no-such-host.invalid",
         [] { ZuIPAddress("no-such-host.invalid", 80); }},
        {"Cannot resolve IP adress for host no-such-host.invalid",
         [] { ZuSocketUtils::resolveHost("no-such-host.invalid"); }},
        {"Cannot resolve IPV6 address for no-such-host.invalid",
         [] { ZuIPAddressIPV6("no-such-host.invalid", 80); }},
    };
    for (const Case& c : cases) {
        try {
            c.resolve();
            ADD_FAILURE() << "resolved: " << c.expected;
        } catch (const ZuUnknownHostException& e) {
            EXPECT_EQ(e.getId(), -1);
            EXPECT_STREQ(e.getMessage(), c.expected);
            EXPECT_NE(e.getSysErrCode(), 0u);
        }
    }
}

TEST(ZuIPAddressTest, HostNamesAreLookedUpOnceAndUnknownOnesCached) {
    ZuIPAddress loop(v4("127.0.0.1"), 0);
    const std::string loopName = reverseName("127.0.0.1");
    // A failed lookup is not an error here: the record answers with a placeholder text.
    EXPECT_STREQ(loop.getHostname(), loopName.empty() ? "<unknown>" : loopName.c_str());

    // An address of the loopback net that no hosts file names.
    const std::string strayName = reverseName("127.0.0.253");
    ZuIPAddress stray(v4("127.0.0.253"), 0);
    const ZuString& first = stray.getHostname();
    EXPECT_STREQ(first, strayName.empty() ? "<unknown>" : strayName.c_str());
    EXPECT_STREQ(stray.getHostname(), first);

    // Some systems do name this address, and then there is no failure to observe.
    if (strayName.empty()) {
        ZuString name("kept");
        try {
            // Unlike getHostname, the direct call throws when there is no answer.
            ZuSocketUtils::resolveIpAddress(v4("127.0.0.253"), name, 0);
            ADD_FAILURE() << "a reverse lookup without an answer succeeded";
        } catch (const ZuUnknownHostException& e) {
            EXPECT_STREQ(e.getMessage(), "Cannot resolve IP address for 127.0.0.253");
        }
    }
}

TEST(ZuIPAddressTest, TheMachinesOwnNameAndAddress) {
    // Zeroed, and one byte is held back in the call below, because gethostname need not terminate
    // a name that it cuts short.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    ZuString name;
    ZuSocketUtils::getLocalHost(name);
    EXPECT_STREQ(name, host);

    ZuULong local = ZuSocketUtils::getLocalIpAddress();
    EXPECT_EQ(ZuSocketUtils::resolveHost(""), local);
    ZuString text;
    ZuSocketUtils::getLocalIpAddress(text);
    ZuString expected;
    ZuSocketUtils::ipAddr2String(local, expected);
    EXPECT_STREQ(text, expected);
    // Loopback is an acceptable answer on a machine that has nothing else, so the check depends on
    // the interfaces.
    if (hasRealInterfaceAddress(AF_INET)) {
        // Never the loopback address while the machine has a real one.
        EXPECT_NE(ntohl(local) >> 24, 127u) << text;
    }

    in6_addr local6{};
    // The IPv6 form writes to its second argument, and the empty host again means this machine,
    // not the wildcard address.
    ZuSocketUtils::resolveHost("", local6, "80");
    EXPECT_FALSE(IN6_IS_ADDR_UNSPECIFIED(&local6));
    if (hasRealInterfaceAddress(AF_INET6)) {
        EXPECT_FALSE(IN6_IS_ADDR_LOOPBACK(&local6));
    }
}

}  // namespace
