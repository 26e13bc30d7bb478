#pragma once
// ConnectionInfo: where a log line comes from. A listener's own info carries its host and port;
// a connection's info adds the peer's IPv4 address and the connection number. Which fields are set
// decides the prefix the log writer puts before the message.

#include "ZuString.h"

#include <cstdint>

struct ConnectionInfo {
    // IPv4 address of the peer in network order (its lowest byte is the first number of the
    // dotted form); 0 = none.
    std::uint32_t ipAddress = 0;
    // Host and port of the listener that accepted the connection; empty and 0 = none.
    ZuString host;
    int port = 0;
    // The taking worker's place in the listener's worker table, counted from 1; 0 = none.
    int connectionNumber = 0;
};
