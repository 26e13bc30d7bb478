#pragma once
// The machine's network identity as the Linux platform layer sees it: the IPv4 addresses of its
// interfaces (getifaddrs), its host name (gethostname) and the resolver settings that DHCP or the
// administrator left in /etc/resolv.conf (its domain and name server).

#include <cstdint>
#include <string>
#include <vector>

namespace os {

// One IPv4 address of an interface.
struct InterfaceAddress {
    std::uint32_t address;  // network order
    bool loopback;
};

// The IPv4 addresses of the interfaces that are up and running, in the system's order. Empty
// when getifaddrs fails.
std::vector<InterfaceAddress> interfaceIPv4Addresses();

// The machine's host name cut at its first "." (empty when gethostname fails).
std::string shortHostName();

// The local end of the connected socket fd: its address as text (IPv6 without brackets; an
// IPv4-mapped IPv6 address as its IPv4 text) and whether it is a loopback address. False (out
// unchanged) when getsockname fails.
bool localAddressOf(int fd, std::string& text, bool& loopback);

// The settings of a resolv.conf file.
struct ResolverSettings {
    std::string domain;      // the "domain" value, else the first name of "search"; no final "."
    std::string nameServer;  // the first "nameserver" that is a dotted IPv4 address
};

// Reads the resolv.conf file at path. False (out unchanged) when it cannot be opened.
bool readResolverSettings(const char* path, ResolverSettings& out);

}  // namespace os
