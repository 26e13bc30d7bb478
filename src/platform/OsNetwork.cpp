#include "OsNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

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

std::string shortHostName()
{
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
        if (!(words >> key >> value))
            continue;
        if (key == "domain" && domain.empty()) {
            domain = value;
        } else if (key == "search" && search.empty()) {
            search = value;
        } else if (key == "nameserver" && settings.nameServer.empty()) {
            in_addr address;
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
