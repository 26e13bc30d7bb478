#pragma once
// ZuSocket: a blocking TCP or UDP socket over IPv4 or IPv6 that implements the stream interface
// ZuSocketIO.
//
// Copies share one system socket and one read buffer through a reference count: close() on any
// copy closes the socket for all of them, and the last copy to go closes it if nobody did. A
// closed socket's handle is -1. close() may be called from another thread to wake a thread
// blocked in this socket's read or accept; the descriptor itself is released only after the
// blocked call has returned, so its number cannot be reused under that call. Apart from that, a
// socket and its copies are used by one thread at a time.
//
// Reads go through a read buffer: read() hands out the bytes already buffered first, so line
// reads (readln) and block reads can be mixed freely. Bytes in the buffer are not visible to
// code that reads the system socket (getHandle()) directly.

#include "ZuIPAddress.h"
#include "ZuSocketIO.h"
#include "ZuSocketUtils.h"
#include "ZuString.h"
#include "ZuTypes.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

class ZuSocket : public ZuSocketIO {
public:
    // No socket; the IPv4 address 0.0.0.0, port 0.
    ZuSocket();
    // No socket; init(host, port, preferIPv4).
    ZuSocket(const char* host, int port, bool preferIPv4);
    // No socket; the record's address and port.
    explicit ZuSocket(const ZuIPAddress& address);
    explicit ZuSocket(const ZuIPAddressIPV6& address);
    // Takes ownership of s; the address is s's local address.
    explicit ZuSocket(ZuSocketHandle s);
    // Takes ownership of s with a copy of length bytes of address.
    ZuSocket(ZuSocketHandle s, const sockaddr& address, int length);
    // Copies share the system socket (see above), address, counters and flags.
    ZuSocket(const ZuSocket& other);
    ZuSocket& operator=(const ZuSocket& other);
    void init(const ZuSocket& other);
    // Drops this copy's share; the last copy closes the socket.
    virtual ~ZuSocket();

    // Sets the address: an empty (or null) host or an IPv4 literal gives that IPv4 address, an
    // IPv6 literal that IPv6 address; a name is resolved (getaddrinfo, TCP, any family) and the
    // first result taken, or with preferIPv4 the first IPv4 result (the last result when all are
    // IPv6). Throws ZuUnknownHostException "Cannot resolve IP address for %s:%u" (id -1).
    void init(const char* host, int port, bool preferIPv4);
    // IPv4 address in network order.
    void init(ZuULong ipv4, int port);
    void init(const in6_addr& ipv6, int port);
    void init(const ZuIPAddress& address);
    void init(const ZuIPAddressIPV6& address);
    // As the wrapping constructors; the other fields stay as they are.
    void init(ZuSocketHandle s);
    void init(ZuSocketHandle s, const sockaddr& address, int length);

    // Makes a system socket of the address's family: a datagram socket when udp is true, else a
    // stream socket (IPv6 sockets are IPv6-only). A socket this object held is released, not
    // closed for its other copies. Throws "Cannot create socket." (-3).
    void create(bool udp);
    // Connects to the address (a connected socket is closed first, so a second connect needs a
    // new create). Throws "Cannot connect to %s:%u" (-2). Then connected, bytesRead 0.
    void connect();

    // ZuSocketIO. write sends everything or throws "Cannot write into socket." (-3); writeln
    // ends the line with a single LF. read: see ZuSocketUtils::read; 0 bytes asked give 0.
    int write(const char* text) override;
    int write(const ZuString& text) override;
    int write(const void* data, ZuULong length) override;
    int writeln(const char* text) override;
    int writeln(const ZuString& text) override;
    int read(void* buffer, ZuULong length, bool peek) override;
    // ZuSocketUtils::readln through this socket's read.
    bool readln(ZuString& line, ZuULong maxLength = DEFAULT_MAX_LINE_LENGTH) override;
    // Shuts the socket down (shutdownMode, and always the receiving side) and closes it for every
    // copy; handle -1, not connected. Nothing when no socket is held.
    void close() override;
    // True after connect until close (and while the socket is open).
    bool isConnected() const override;

    // Direction for the shutdown before close: 0 receiving, 1 sending (default), 2 both.
    void setShutdownMode(int mode) { shutdownMode = mode; }
    // Socket options; true on success. The receive time-out is in milliseconds (0: none, the
    // default); it makes a blocked read throw "Read timeout" (-5). The send time-out likewise
    // (0: none): a blocked write that sent nothing within it throws "Cannot write into socket."
    bool setReuseAddress(bool on);
    bool setRecvTimeout(ZuULong ms);
    bool setSendTimeout(ZuULong ms);
    bool setRecvBufSize(ZuULong size);
    bool setSendBufSize(ZuULong size);
    bool setNonBlocking(bool on);
    // Writes of this socket (shared by copies) must keep at least bytesPerSecond over every
    // windowMs, or they fail (see ZuSendPace). 0: no minimum.
    void setMinSendRate(ZuULong bytesPerSecond, ZuULong windowMs);
    // A pace for one long send of this socket's data by other means (sendfile, TLS).
    ZuSendPace makeSendPace() const;

    // The system socket, ZU_INVALID_SOCKET when none.
    ZuSocketHandle getHandle() const;
    explicit operator unsigned int() const { return static_cast<unsigned int>(getHandle()); }
    // The address's port in host order.
    int getPort() const;
    bool isIPV6() const { return address.v4.sin_family == AF_INET6; }
    // The IPv4 address in network order (0 for an IPv6 address).
    ZuULong getIpAddress() const;
    // The IPv6 address (:: for an IPv4 address).
    in6_addr getIpAddressIPV6() const;
    // Bytes this object's reads handed out since the last connect (peeks not counted).
    ZuULong getBytesRead() const { return bytesRead; }
    // Bytes received from the system socket that no read has handed out yet (shared by copies).
    // Code that hands the system socket to another reader (a TLS layer) checks it is 0.
    ZuULong getBufferedCount() const;
    // The buffered bytes themselves (getBufferedCount() of them; null when none). Valid until the
    // next read or receive of any copy.
    const char* getBufferedData() const;
    // Drops the first count buffered bytes (at most all of them), as a read would hand them out.
    void consumeBuffered(ZuULong count);
    // One receive from the system socket appended to the read buffer, which grows up to
    // maxBuffered bytes. wait false: returns at once (MSG_DONTWAIT). The bytes received; 0 when
    // the peer closed the connection; -1 when nothing could be read without waiting or the
    // buffer is full. Throws "Read timeout" (-5) when a wait ran out, "Connection was closed."
    // (-6) on other failures.
    int receive(bool wait, ZuULong maxBuffered);
    // Room for at least want more buffered bytes (up to maxBuffered in all): where to put them
    // and how many fit (0 when the buffer is full). A TLS layer decrypts into it and commits.
    char* prepareBuffer(ZuULong want, ZuULong maxBuffered, ZuULong& room);
    void commitBuffer(ZuULong count);
    // Gives the read buffer up while it holds no bytes (a kept-alive connection that waits for
    // its next request then holds none); the next receive takes one again. Buffers of the usual
    // size are kept for reuse by the sockets of the same thread.
    void releaseBuffer();
    // When the socket has a peer: ip = the text of the address, port = its port in decimal;
    // otherwise both stay as they are.
    void getPeerName(ZuString& ip, ZuString& port) const;
    // True when both sockets have peers of the same family and address (ports ignored).
    bool isSamePeerIP(const ZuSocket& other) const;

protected:
    // The state copies share: the system socket and the read buffer.
    struct Shared;

    // Throws ZuSocketException id -2 with format filled with s's address text and port
    // ("%s" then "%u"), keeping the current errno as its error code.
    [[noreturn]] static void throwException(const char* format, const ZuSocket& s);

    // The address as a system socket address, and its length by family.
    const sockaddr* getSockAddr() const { return &address.sa; }
    socklen_t getSockAddrLength() const;
    // Replaces the address with length bytes of a system socket address.
    void setSockAddr(const sockaddr& sa, socklen_t length);

    // Marks the system socket as in use by a (blocking) call for the guard's lifetime, so that a
    // close from another thread shuts it down but releases the descriptor only afterwards.
    // handle() is ZU_INVALID_SOCKET when the socket is closed.
    class InUse {
    public:
        explicit InUse(const ZuSocket& socket);
        ~InUse();
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;
        ZuSocketHandle handle() const { return fd; }

    private:
        std::shared_ptr<Shared> shared;
        ZuSocketHandle fd;
    };

private:
    union Address {
        sockaddr sa;
        sockaddr_in v4;
        sockaddr_in6 v6;
    };

    void adopt(ZuSocketHandle s);
    void readLocalAddress(ZuSocketHandle s);
    bool setOption(int level, int name, const void* value, socklen_t length);

    std::shared_ptr<Shared> shared;
    Address address;
    ZuULong bytesRead;
    int shutdownMode;
    bool connected;
};
