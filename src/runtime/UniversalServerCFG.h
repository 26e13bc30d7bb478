#pragma once
// UniversalServerCFG: the settings of one listener (host and port to listen on, TLS, and the
// options applied to every accepted connection). A plain record, copied by value.

#include "ZuString.h"
#include "ZuTypes.h"

#include <cstdint>
#include <sys/socket.h>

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
    // Send and receive buffer sizes of every accepted connection; 0: the system's own. Linux
    // sizes a connection's buffers to its traffic (a download's send buffer grows to megabytes);
    // a size given here fixes them and switches that off.
    ZuULong sendBufSize = 0;
    ZuULong recvBufSize = 0;
    // Receive and send time-out of every accepted connection, in milliseconds; a TLS handshake
    // must complete within it as a whole.
    ZuULong recvTimeout = 30000;
    // Listen backlog (the system's largest by default, so a burst of clients is not dropped).
    int backlog = SOMAXCONN;
    // Connections open at most (waiting for a request, queued or being served); a further one is
    // closed at once.
    int maxConnections = 10000;
    // Connections of one client address that wait for their first complete request (the body a
    // worker is to get included); a further one is closed at once while more than half of
    // maxConnections are open. 0: no limit.
    int maxPerAddress = 256;
    // Requests handed to a busy worker pool that wait; a further one is answered 503.
    int maxQueued = 1024;
    // Event loops (threads) that run the listener's connections; 0: one per core.
    int eventLoops = 0;
    // A response is sent at least this fast (bytes per second, measured over recvTimeout) or its
    // connection is closed. 0: no limit.
    ZuULong minSendRate = 1024;
    // Bytes of answers waiting in the spool (see SpoolBudget), in all and of one client address;
    // 0: the budget's own bound.
    std::uint64_t maxSpool = 0;
    std::uint64_t maxSpoolPerAddress = 0;
};
