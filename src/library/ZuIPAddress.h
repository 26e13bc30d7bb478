#pragma once
// ZuIPAddress and ZuIPAddressIPV6: an IPv4 or IPv6 address with a port, which caches its text
// and its host name. Records copy by value and are used by one thread at a time.

#include "ZuString.h"
#include "ZuTypes.h"

#include <netinet/in.h>

class ZuIPAddress {
public:
    // 0.0.0.0, port 0.
    ZuIPAddress();
    // The address (network order) and port.
    ZuIPAddress(ZuULong address, int port);
    // An empty (or null) host gives 0.0.0.0 (any local address), a dotted IPv4 text that address,
    // anything else the first IPv4 address of the name (ZuSocketUtils::resolveHost), which throws
    // ZuUnknownHostException when the name cannot be resolved.
    ZuIPAddress(const char* host, int port);

    // The address in network order.
    ZuULong getIpAddress() const { return address; }
    int getPort() const { return port; }
    // The dotted text; valid until the next call on this record.
    const char* getIpAddressStr();
    // The host name of the address, looked up once per record; "<unknown>" when the reverse
    // lookup fails (also cached). Valid as long as the record.
    const ZuString& getHostname();

private:
    int port;
    ZuULong address;
    ZuString hostName;
    ZuString addressText;
};

class ZuIPAddressIPV6 {
public:
    // The address ::, port 0.
    ZuIPAddressIPV6();
    ZuIPAddressIPV6(const in6_addr& address, int port);
    // An empty (or null) host gives ::; otherwise ZuSocketUtils::resolveHost(host, address, the
    // port as decimal text): an IPv6 literal or the first IPv6 address of the name. Throws
    // ZuUnknownHostException when the name cannot be resolved.
    ZuIPAddressIPV6(const char* host, int port);

    const in6_addr& getIpAddress() const { return address; }
    int getPort() const { return port; }
    // The IPv6 text; valid until the next call on this record.
    const char* getIpAddressStr();
    // As ZuIPAddress::getHostname.
    const ZuString& getHostname();

private:
    int port;
    in6_addr address;
    ZuString hostName;
    ZuString addressText;
};
