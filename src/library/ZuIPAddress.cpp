/*
 * Turns host text or a raw address into an address record, and answers with its text or host name
 * on request. Constructors resolve a host at once, so they may block or throw, while the reverse
 * look-up waits for the first getHostname(). Both address classes share that look-up and its
 * caching through one template.
 */
#include "ZuIPAddress.h"

#include "ZuException.h"
#include "ZuSocketUtils.h"

namespace {

// The host name of address (v4 or v6), looked up once into hostName; "<unknown>" when the reverse
// look-up finds none.
template <typename Address>
const ZuString& hostnameOf(const Address& address, int port, ZuString& hostName) {
    // An empty hostName marks a look-up not yet made.
    if (hostName.length() == 0) {
        try {
            ZuSocketUtils::resolveIpAddress(address, hostName, port);
        } catch (const ZuUnknownHostException&) {
            // Storing the placeholder makes the text non-empty, so a failed look-up is not
            // repeated on later calls.
            hostName = "<unknown>";
        }
    }
    return hostName;
}

}  // namespace

ZuIPAddress::ZuIPAddress() : port(0), address(0) {}

ZuIPAddress::ZuIPAddress(ZuULong address, int port) : port(port), address(address) {}

ZuIPAddress::ZuIPAddress(const char* host, int port) : port(port), address(0) {
    if (!host || !*host) {
        return;
    }
    // Numeric text is converted directly; only other text goes to name resolution.
    address = ZuSocketUtils::isIpAddress(host) ? ZuSocketUtils::ipAddr2NBO(host)
                                               : ZuSocketUtils::resolveHost(host);
}

const char* ZuIPAddress::getIpAddressStr() {
    ZuSocketUtils::ipAddr2String(address, addressText);
    return addressText;
}

const ZuString& ZuIPAddress::getHostname() {
    return hostnameOf(address, port, hostName);
}

ZuIPAddressIPV6::ZuIPAddressIPV6() : port(0), address(in6addr_any) {}

ZuIPAddressIPV6::ZuIPAddressIPV6(const in6_addr& address, int port)
    : port(port), address(address) {}

ZuIPAddressIPV6::ZuIPAddressIPV6(const char* host, int port) : port(port), address(in6addr_any) {
    if (!host || !*host) {
        return;
    }
    // The resolver takes the port as text, so 80 is passed as "80".
    ZuSocketUtils::resolveHost(host, address,
                               ZuFormattedString("%u", static_cast<unsigned>(port)));
}

const char* ZuIPAddressIPV6::getIpAddressStr() {
    ZuSocketUtils::ipAddr2String(address, addressText);
    return addressText;
}

const ZuString& ZuIPAddressIPV6::getHostname() {
    return hostnameOf(address, port, hostName);
}
