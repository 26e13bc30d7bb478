#pragma once
// ZuDatagramSocket: a UDP socket. The DNS server receives questions and sends answers through
// one; a worker asks the upstream name server through another, connected to that server so that
// no other sender's datagram is taken for its answer.
//
// close() (from any thread) shuts the socket down, which makes a receiveFrom blocked in another
// thread fail; the DNS server is stopped that way.

#include "ZuIPAddress.h"
#include "ZuSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

class ZuDatagramSocket : public ZuSocket {
public:
    // ZuSocketException ids of the datagram operations.
    static constexpr int ERR_SEND = -3;     // "Cannot send to datagram socket"
    static constexpr int ERR_RECEIVE = -4;  // "Cannot receive from datagram socket"

    // IPv4, any address, port 0; peer zeroed.
    ZuDatagramSocket();
    // The local address to bind to (or, before connect, the peer to connect to).
    explicit ZuDatagramSocket(const ZuIPAddress& local);
    ~ZuDatagramSocket() override;

    // Makes the system socket (UDP, the address's family). Throws "Cannot create socket." (-3).
    void create();
    // Binds to the local address; a port another socket holds is refused. Throws "Cannot bind to
    // %s:%u" (-2).
    void bind();
    // The default target of sendTo.
    void setPeer(const ZuIPAddress& address);
    // The sender of the last datagram received (or the address given to setPeer).
    const sockaddr_in6& getPeer() const { return peer.v6; }

    // Sends one datagram to target, or to the peer. Returns the bytes sent. Throws
    // ZuSocketException "Cannot send to datagram socket" (-3); the socket stays open, since one
    // client's unreachable address must not take the socket from every other client.
    int sendTo(const void* data, int length);
    int sendTo(const void* data, int length, const sockaddr_in6& target);
    // Waits for one datagram of at most size bytes (a longer one is cut) and stores its sender as
    // the peer. Returns the bytes received. Throws ZuSocketException "Cannot receive from datagram
    // socket" (-4) after closing the socket, also when it was closed while waiting or its receive
    // time-out expired.
    int receiveFrom(void* buffer, int size);
    // On a connected socket: waits up to ms milliseconds for one datagram from the peer (other
    // senders are filtered by the system). Returns the datagram's whole length (which may exceed
    // size; the bytes beyond are lost), or -1 when the time ran out. Throws as receiveFrom.
    int receive(void* buffer, int size, int ms);

private:
    union PeerAddress {
        sockaddr sa;
        sockaddr_in v4;
        sockaddr_in6 v6;
    };

    [[noreturn]] void failReceive();
    static socklen_t lengthOf(const sockaddr& address);

    PeerAddress peer;
};
