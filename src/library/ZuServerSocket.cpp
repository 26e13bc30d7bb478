/*
 * Turns a socket into a listener and takes connections from it. The order is create, bind, accept,
 * with open joining the first two; the descriptor and address come from the base class. Accept
 * registers itself as a call in progress, so a close from another thread can wake it.
 */
#include "ZuServerSocket.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

// Errors of one pending connection that accept passes on; the listener itself is fine.
bool isConnectionError(int err) {
    // These errors send accept back to waiting; any other, apart from "nothing pending", is
    // thrown.
    switch (err) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

ZuServerSocket::ZuServerSocket() : backlog(1) {}

ZuServerSocket::ZuServerSocket(const char* host, int port, bool preferIPv4)
    : ZuSocket(host, port, preferIPv4), backlog(1) {}

ZuServerSocket::ZuServerSocket(const ZuServerSocket& other) = default;
ZuServerSocket& ZuServerSocket::operator=(const ZuServerSocket& other) = default;
ZuServerSocket::~ZuServerSocket() = default;

void ZuServerSocket::bind() {
    ZuSocketHandle s = getHandle();
    setReuseAddress(true);
    if (::bind(s, getSockAddr(), getSockAddrLength()) != 0) {
        throwException("Cannot bind to %s:%u", *this);
    }
    // With port 0 the system picks the port at bind time, so getPort gives the real one only after
    // this read-back.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        setSockAddr(*reinterpret_cast<const sockaddr*>(&local), length);
    }
    if (::listen(s, backlog) != 0) {
        ZuSocketUtils::throwError(errno, "Cannot listen socket.", ERR_LISTEN);
    }
}

void ZuServerSocket::open() {
    create(false);
    try {
        bind();
    } catch (...) {
        // The socket from create is closed so that a failed open leaves no descriptor behind.
        close();
        throw;
    }
}

bool ZuServerSocket::accept(ZuSocket& out) {
    InUse use(*this);
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        ZuSocketHandle s =
            ::accept4(use.handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (s >= 0) {
            out.init(s, *reinterpret_cast<const sockaddr*>(&peer), static_cast<int>(length));
            return true;
        }
        // Saved at once, because later calls may overwrite errno.
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            return false;
        }
        if (!isConnectionError(err)) {
            ZuSocketUtils::throwError(err, "Cannot accept socket.", ERR_ACCEPT);
        }
    }
}
