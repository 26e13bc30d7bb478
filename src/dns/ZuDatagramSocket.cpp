/*
 * Moves single datagrams over one system socket, which create must make before the other calls.
 * receiveFrom writes the sender into the same peer that sendTo without a target reads, so such a
 * reply goes to whoever was heard last. receive leaves peer untouched and takes its time limit
 * from poll. Receive errors end in failReceive, which closes the socket, while a send error only
 * throws.
 */
#include "dns/ZuDatagramSocket.h"

#include "ZuException.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

ZuDatagramSocket::ZuDatagramSocket() : ZuSocket()
{
    std::memset(&peer, 0, sizeof peer);
}

ZuDatagramSocket::ZuDatagramSocket(const ZuIPAddress& local) : ZuSocket(local)
{
    std::memset(&peer, 0, sizeof peer);
}

ZuDatagramSocket::~ZuDatagramSocket() = default;

void ZuDatagramSocket::create()
{
    ZuSocket::create(true);
}

void ZuDatagramSocket::bind()
{
    // No SO_REUSEADDR: on a UDP socket it would let a second server share the port silently
    // (and UDP leaves no TIME_WAIT behind that a restart would have to wait for).
    InUse use(*this);
    if (use.handle() == ZU_INVALID_SOCKET ||
        ::bind(use.handle(), getSockAddr(), getSockAddrLength()) != 0)
        throwException("Cannot bind to %s:%u", *this);
}

void ZuDatagramSocket::setPeer(const ZuIPAddress& address)
{
    // Clears what a longer IPv6 sender may have left in the union. The address is copied
    // unchanged, so getIpAddress must deliver network byte order; only the port is converted here.
    std::memset(&peer, 0, sizeof peer);
    peer.v4.sin_family = AF_INET;
    peer.v4.sin_addr.s_addr = static_cast<in_addr_t>(address.getIpAddress());
    peer.v4.sin_port = htons(static_cast<std::uint16_t>(address.getPort()));
}

socklen_t ZuDatagramSocket::lengthOf(const sockaddr& address)
{
    // The storage always has room for IPv6, so the family decides how many bytes count: 28 for
    // AF_INET6, otherwise 16.
    return address.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int ZuDatagramSocket::sendTo(const void* data, int length)
{
    return sendTo(data, length, peer.v6);
}

int ZuDatagramSocket::sendTo(const void* data, int length, const sockaddr_in6& target)
{
    const sockaddr& address = reinterpret_cast<const sockaddr&>(target);
    InUse use(*this);
    ssize_t sent = -1;
    if (use.handle() != ZU_INVALID_SOCKET) {
        do {
            sent = ::sendto(use.handle(), data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                            &address, lengthOf(address));
        } while (sent < 0 && errno == EINTR);
    }
    if (sent < 0)
        ZuSocketUtils::throwError(errno, "Cannot send to datagram socket", ERR_SEND);
    return static_cast<int>(sent);
}

void ZuDatagramSocket::failReceive()
{
    // Saved first, because close may overwrite errno.
    int error = errno;
    close();
    ZuSocketUtils::throwError(error, "Cannot receive from datagram socket", ERR_RECEIVE);
}

int ZuDatagramSocket::receiveFrom(void* buffer, int size)
{
    ssize_t received;
    {
        InUse use(*this);
        if (use.handle() == ZU_INVALID_SOCKET)
            failReceive();
        socklen_t length;
        do {
            // recvfrom overwrites length with the sender's size, so each retry must restore the
            // full capacity.
            length = sizeof peer;
            received = ::recvfrom(use.handle(), buffer, static_cast<std::size_t>(size), 0,
                                  &peer.sa, &length);
        } while (received < 0 && errno == EINTR);
    }
    // A close from another thread wakes the call through shutdown, which returns 0 bytes.
    if (received < 0 || getHandle() == ZU_INVALID_SOCKET) {
        // The call succeeded and left no error of its own, so failReceive gets one to report.
        if (received >= 0)
            errno = ESHUTDOWN;
        failReceive();
    }
    return static_cast<int>(received);
}

int ZuDatagramSocket::receive(void* buffer, int size, int ms)
{
    InUse use(*this);
    if (use.handle() == ZU_INVALID_SOCKET)
        failReceive();
    pollfd waiting{use.handle(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return -1;
    // With MSG_TRUNC a 1500-byte datagram read into 512 bytes returns 1500. MSG_DONTWAIT keeps
    // recv from blocking past ms if the datagram poll announced is dropped, for example for a bad
    // checksum; the result is then 0, as for an empty datagram.
    ssize_t received = ready < 0 ? -1
                                 : ::recv(use.handle(), buffer, static_cast<std::size_t>(size),
                                          MSG_TRUNC | MSG_DONTWAIT);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        failReceive();
    }
    return static_cast<int>(received);
}
