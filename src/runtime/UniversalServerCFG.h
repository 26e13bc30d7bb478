#pragma once
// UniversalServerCFG: the settings of one listener (host and port to listen on, TLS, and the
// options applied to every accepted connection). A plain record, copied by value.

#include "ZuString.h"
#include "ZuTypes.h"

struct UniversalServerCFG {
    // Host name or address to listen on; "all" means every local address.
    ZuString host = "localhost";
    // Name found by a reverse look-up of the listening address, or the address text when there
    // is none (filled by the server manager; the server name of requests).
    ZuString hostName;
    // The numeric listening address as text (filled by the server manager).
    ZuString addressText;
    int port = 80;
    // The port in decimal (filled by the server manager).
    ZuString portText;
    // An HTTPS listener.
    bool ssl = false;
    // Applied to every accepted connection.
    ZuULong sendBufSize = 65535;
    ZuULong recvBufSize = 65535;
    // Receive and send time-out of every accepted connection, in milliseconds; a TLS handshake
    // must complete within it as a whole.
    ZuULong recvTimeout = 30000;
    // Listen backlog.
    int backlog = 15;
};
