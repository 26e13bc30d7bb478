#pragma once
// The listener settings of one server start, made from the comma lists of HTTP and HTTPS hosts.

#include "runtime/UniversalServerCFG.h"

#include <vector>

class CorvaneControl;
struct ServerCFG;

struct ListenerPlan {
    // At most this many listeners of each kind; later entries of a list are ignored.
    static constexpr int MAX_PER_KIND = 5;

    std::vector<UniversalServerCFG> http;
    std::vector<UniversalServerCFG> https;   // empty with noHTTPS
};

// Builds the settings of every listener from cfg: each of the first five entries of a list
// ("host", "host:port", an IPv6 address, "[IPv6]:port" or "all") is resolved to its address and
// reverse-looked-up for its host name; an entry whose address and port an earlier one of either
// kind already has is skipped. HTTPS entries take httpsPort, their own port only when the HTTPS
// list differs from the HTTP list. Mends: an empty entry is skipped with a warning (instead of
// listening on every address), and "all" on a port covers every other IPv4 entry on that port.
// Warnings go to control (level 1) when it is set. Throws ZuUnknownHostException for a host that
// cannot be resolved and ZuException (id -1) for a port outside 1..65535.
ListenerPlan planListeners(const ServerCFG& cfg, CorvaneControl* control);
