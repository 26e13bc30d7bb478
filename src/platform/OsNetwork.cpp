/*
 * Answers questions about the machine's own network identity from getifaddrs, getsockname,
 * gethostname and a resolv.conf file. The functions share no state and can be called in any order.
 * Those with output parameters fill them only just before returning true or, for the loopback
 * flag, once the address family is known.
 */
#include "OsNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace os {

std::vector<InterfaceAddress> interfaceIPv4Addresses()
{
    std::vector<InterfaceAddress> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return result;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so this is tested before the family
        // is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        unsigned int flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0)
            continue;
        result.push_back({reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr,
                          (flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
    return result;
}

bool localAddressOf(int fd, std::string& text, bool& loopback)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
    char out[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address)) {
            in_addr v4{};
            std::copy(address.s6_addr + 12, address.s6_addr + 16,
                      reinterpret_cast<unsigned char*>(&v4));
            ::inet_ntop(AF_INET, &v4, out, sizeof out);
            loopback = (ntohl(v4.s_addr) >> 24) == 127;
        } else {
            ::inet_ntop(AF_INET6, &address, out, sizeof out);
            loopback = IN6_IS_ADDR_LOOPBACK(&address);
        }
    } else if (local.ss_family == AF_INET) {
        const in_addr& address = reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
        ::inet_ntop(AF_INET, &address, out, sizeof out);
        loopback = (ntohl(address.s_addr) >> 24) == 127;
    } else {
        return false;
    }
    text = out;
    return true;
}

std::string shortHostName()
{
    // The buffer starts zeroed and its last byte is withheld from gethostname, so a cut name still
    // ends in a null.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    std::string text(name);
    return text.substr(0, text.find('.'));
}

bool readResolverSettings(const char* path, ResolverSettings& out)
{
    std::ifstream file(path);
    if (!file)
        return false;
    ResolverSettings settings;
    std::string domain;
    std::string search;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string key;
        std::string value;
        // Lines with fewer than two words are skipped. Only the first value is read, so "search
        // a.example b.example" gives "a.example".
        if (!(words >> key >> value))
            continue;
        if (key == "domain" && domain.empty()) {
            domain = value;
        } else if (key == "search" && search.empty()) {
            search = value;
        } else if (key == "nameserver" && settings.nameServer.empty()) {
            in_addr address;
            // An IPv6 server is passed over and leaves the field empty, so a later IPv4 line can
            // still fill it.
            if (::inet_pton(AF_INET, value.c_str(), &address) == 1)
                settings.nameServer = value;
        }
    }
    settings.domain = domain.empty() ? search : domain;
    while (!settings.domain.empty() && settings.domain.back() == '.')
        settings.domain.pop_back();
    out = settings;
    return true;
}

}  // namespace os
