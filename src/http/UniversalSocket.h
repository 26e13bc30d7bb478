#pragma once
// UniversalSocket: the connection socket of the servers. One TCP connection that speaks plain TCP
// or TLS through the same stream operations, so readers and writers of a request never need to
// know which. A listener accepts into one; a worker copies it, attaches a TLS handle from an
// SSLContext for an HTTPS listener and runs the handshake on its own thread.
//
// The socket does not own its SSL_CTX (the SSLContext does). The SSL handle is owned by the copy
// that frees it (closeConnection(true) or the next createSSL); copies share both pointers, so only
// one copy may hold a live handle at a time. A socket and its copies are used by one thread at a
// time; closing the system socket from another thread (ZuSocket::close) wakes a blocked read.

#include "runtime/ConnectionInfo.h"

#include "ZuSocket.h"
#include "ZuString.h"
#include "ZuTypes.h"

#include <openssl/ssl.h>

#include <cstdint>

class SSLContext;
struct iovec;

class UniversalSocket : public ZuSocket {
public:
    // Plain socket: no TLS handle, empty connection info and peer text.
    UniversalSocket();
    // Copies share the system socket and both OpenSSL pointers (nothing is duplicated).
    UniversalSocket(const UniversalSocket& other);
    UniversalSocket& operator=(const UniversalSocket& other);
    // Does not free the TLS handle.
    ~UniversalSocket() override;

    // Stream operations. With TLS, writes return the number of bytes written and throw
    // ZuSocketException "Cannot write SSL data. %s" on failure (the connection is closed first;
    // nothing is ever sent in the clear); writeln ends the line with CR LF and returns the sum of
    // both writes. Plain: ZuSocket's operations (0 on success; writeln ends with a single LF).
    int write(const char* text) override;
    int write(const ZuString& text) override;
    int write(const void* data, ZuULong length) override;
    int writeln(const char* text) override;
    int writeln(const ZuString& text) override;
    // TLS: up to length bytes (peek is ignored); 0 when the peer closed the TLS connection; throws
    // ZuSocketException "Cannot read SSL data." (-1) on failure, a receive time-out included.
    // Plain: ZuSocket::read.
    int read(void* buffer, ZuULong length, bool peek) override;
    // One line without its line end; every CR is dropped. True when the line ended with LF, false
    // when the peer closed the connection first (line holds what came before). Reads byte by
    // byte, so nothing after the LF is consumed. A line of more than maxLength bytes throws
    // ZuSocketException "Line too long (more than %u bytes)." (-10); a plain time-out throws -5.
    bool readln(ZuString& line, ZuULong maxLength = DEFAULT_MAX_LINE_LENGTH) override;

    // With a TLS handle: marks the peer's close as received, sends our close_notify (when the
    // handshake had completed and the socket is still open) and clears the handle for reuse;
    // freeSSL also frees it. Then closes the system socket. Returns 0.
    int closeConnection(bool freeSSL);
    // Shuts the sending side of the system socket down (the peer reads the end of the data);
    // reading goes on. Nothing when the socket is closed.
    void shutdownSending();
    // Frees a TLS handle still held and makes a new one from context's SSL_CTX. Throws
    // SSLException "Cannot create SSL handle. %s, " when OpenSSL cannot make it; the socket is
    // then closed, so it never carries on as a plain connection.
    void createSSL(SSLContext* context);
    // OpenSSL takes all the input the socket holds with one read instead of a record header and
    // its body with two. Only for a reader that receives until OpenSSL wants more input (as an
    // event loop does): unprocessed records may then wait in OpenSSL, not in the socket.
    void readAhead();
    // Takes over other's system socket and address (other may be this socket) and a copy of its
    // connection info, then binds the TLS handle to the system socket: mode 1 puts it in server
    // state, 2 in client state, 0 changes neither. Requires a handle from createSSL; throws
    // SSLException "Cannot bind SSL handle to socket." otherwise.
    void initFrom(UniversalSocket& other, int mode);
    // Runs the TLS server handshake. True only when it completed. Throws SSLException
    // "Cannot accept SSL connection. %s %s" (OpenSSL's library and reason, as "SSL routines:
    // wrong version number", and the peer text) when OpenSSL reports why; false when the peer
    // closed the connection during the handshake (no failure of the server), when OpenSSL names
    // no reason or there is no TLS handle. After a failure the peer text names the peer's
    // address and port when no caller had set it. With a receive
    // time-out set, the whole handshake must complete within it (false otherwise), so a client
    // that sends its handshake a byte at a time cannot hold the connection longer.
    bool acceptSSL();
    // One step of the TLS server handshake on a non-blocking socket: done, or what it waits for.
    // HANDSHAKE_FAILED when the peer closed the connection, when it failed without a reason or
    // there is no TLS handle; throws SSLException as acceptSSL when OpenSSL names one.
    enum Handshake { HANDSHAKE_DONE, HANDSHAKE_WANT_READ, HANDSHAKE_WANT_WRITE, HANDSHAKE_FAILED };
    Handshake continueHandshake();
    // One receive (decrypted with TLS) appended to the read buffer, which grows up to
    // maxBuffered bytes; reads hand the buffered bytes out first. wait false needs a non-blocking
    // socket with TLS (plain sockets never wait then). The bytes received; 0 when the peer closed
    // the connection; -1 when nothing came without waiting or the buffer is full. Throws
    // ZuSocketException as read does.
    int receive(bool wait, ZuULong maxBuffered);
    // Non-blocking sending for an event loop (the system socket must be non-blocking). Each
    // returns the bytes the socket took now, 0 when it takes nothing at the moment (over TLS
    // wantRead then tells that OpenSSL waits for input first), and throws ZuSocketException
    // "Cannot write into socket." (-3) when the connection failed; SIGPIPE is never raised.
    // sendSome: a block (plain or TLS). A TLS write that took nothing must be repeated with the
    // same bytes (more may follow them).
    std::size_t sendSome(const void* data, std::size_t length, bool more, bool& wantRead);
    // Plain sockets only: count blocks at once; more: further bytes follow at once, so a partial
    // segment is held back for them.
    std::size_t sendSomeOf(const iovec* blocks, int count, bool more);
    // Plain sockets only: up to count bytes of the file fd from offset (sendfile); NOT_SENDABLE
    // when this file cannot be sent that way (it is then read and sent as blocks). Throws
    // ZuFileException "Cannot read file." (-4) when the file ended before count.
    static constexpr std::size_t NOT_SENDABLE = ~static_cast<std::size_t>(0);
    std::size_t sendFileSome(int fd, std::uint64_t offset, std::size_t count);
    // One receive without waiting (the socket must be non-blocking), as receive(false, ...):
    // the bytes taken into the read buffer, 0 when the peer closed, -1 when nothing came or the
    // buffer is full. drained: the socket holds nothing more now (a short plain read, or a TLS
    // read that wants more input), so only a new event brings more.
    int receiveSome(ZuULong maxBuffered, bool& drained);
    // A TLS handle is held.
    bool isSSL() const { return ssl != nullptr; }
    // The TLS handle (null when none), owned as described above, for settings of this one
    // connection before its handshake.
    SSL* getSSL() const { return ssl; }
    // Bytes a read hands out without waiting: the decrypted bytes the TLS handle holds, or for a
    // plain socket getBufferedCount().
    ZuULong getPendingCount() const;

    // The connection info, its IPv4 address refreshed from the socket's address.
    ConnectionInfo& getConnectionInfo();
    void setConnectionInfo(const ConnectionInfo& info) { connectionInfo = info; }
    void setConnectionNumber(int number) { connectionInfo.connectionNumber = number; }
    // The peer description printed in TLS failure messages: the text a caller set, else
    // "<address>:<port>" of the peer ("[<address>]:<port>" for IPv6); empty without a peer.
    const ZuString& getPeerAddress() const;
    // Requests answered on this connection so far (kept while the connection waits between
    // requests).
    int getRequestCount() const { return requestCount; }
    void setRequestCount(int count) { requestCount = count; }
    // The connection waited longer than its time-out for its header block: what is buffered is
    // all that came.
    bool isWaitExpired() const { return waitExpired; }
    void setWaitExpired(bool expired) { waitExpired = expired; }

private:
    // What one OpenSSL call on this connection gave: its result, and SSL_get_error's reason when
    // the result is not positive (SSL_ERROR_SYSCALL when the socket was already closed).
    struct TLSCall {
        int result = -1;
        int error = SSL_ERROR_SYSCALL;
    };
    // Runs call(ssl, handle) while the socket is marked in use, with OpenSSL's error queue
    // cleared first, unless the socket was closed meanwhile (a closed descriptor's number may
    // already belong to another connection).
    template <typename Call>
    TLSCall callTLS(Call call);
    void failHandshake(bool peerClosed);
    int writeSSL(const void* data, ZuULong length);
    int readSSL(void* buffer, ZuULong length);

    SSL_CTX* ctx;
    SSL* ssl;
    ConnectionInfo connectionInfo;
    mutable ZuString peerAddress;  // filled on first use when no caller set it
    int requestCount;
    bool waitExpired;
};
