#pragma once
// ZuServerSocket: a listening TCP socket. The address set at construction or with init is the
// local address to bind to; bind also starts listening, and accept hands out one connection at a
// time. Copies share the system socket as ZuSocket copies do.

#include "ZuSocket.h"

class ZuServerSocket : public ZuSocket {
public:
    // As ZuSocket's constructors, with a backlog of 1.
    ZuServerSocket();
    ZuServerSocket(const char* host, int port, bool preferIPv4);
    ZuServerSocket(const ZuServerSocket& other);
    ZuServerSocket& operator=(const ZuServerSocket& other);
    ~ZuServerSocket() override;

    // The length of the queue of pending connections given to listen.
    void setBacklog(int backlog) { this->backlog = backlog; }
    // Binds the socket made by create to the address (address reuse is switched on first, so a
    // restarted server can bind at once) and reads the bound address back (port 0 becomes the
    // port the system chose); then listens. Throws "Cannot bind to %s:%u" (-2) or "Cannot listen
    // socket." (-8).
    void bind();
    // create(false) and bind in one step, for a socket that needs no options between them: a
    // socket that cannot be bound is closed again before the exception of bind leaves.
    void open();
    // Waits for a connection and puts it into out: out's handle becomes the connection (out's
    // previous handle is released, not closed for its other copies) and out's address the
    // peer's; out's other fields stay as they were (it is not marked connected). Returns false
    // when the socket is non-blocking and no connection is pending. Throws "Cannot accept
    // socket." (-9), also when the socket is closed (from any thread) while waiting.
    bool accept(ZuSocket& out);

private:
    int backlog;
};
