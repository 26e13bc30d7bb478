#include "UniversalSocket.h"

#include "SSLContext.h"
#include "SSLException.h"

#include <openssl/err.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace {

// How a TLS failure is reported: the name of the OpenSSL library that raised the first queued
// error (empty when OpenSSL names none) with its reason, and as id the error queued after it
// (0 when none).
struct TLSError {
    ZuString library;
    int id = 0;
    bool peerClosed = false;  // the first error says the peer closed the connection

    TLSError()
    {
        unsigned long first = ERR_get_error();
        const char* name = first != 0 ? ERR_lib_error_string(first) : nullptr;
        if (name != nullptr) {
            library = name;
            if (const char* reason = ERR_reason_error_string(first)) {
                library += ": ";
                library += reason;
            }
        }
        peerClosed = first != 0 && ERR_GET_LIB(first) == ERR_LIB_SSL &&
                     ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        id = static_cast<int>(ERR_get_error());
        ERR_clear_error();
    }
    bool named() const { return library.length() > 0; }
};

int clampLength(ZuULong length)
{
    return length > static_cast<ZuULong>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// The receive time-out of the socket in milliseconds (0: none).
long long receiveTimeoutOf(int fd)
{
    timeval tv{};
    socklen_t length = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &length) != 0)
        return 0;
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// SSL_accept on fd. With a receive time-out the socket is non-blocking for the handshake and
// every wait ends at one deadline; the result is then -1 with no OpenSSL error queued.
int acceptWithinTimeout(SSL* ssl, int fd)
{
    long long timeoutMs = receiveTimeoutOf(fd);
    int flags = timeoutMs > 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return SSL_accept(ssl);
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int result = -1;
    for (;;) {
        result = SSL_accept(ssl);
        if (result == 1)
            break;
        int error = SSL_get_error(ssl, result);
        short events = error == SSL_ERROR_WANT_READ ? POLLIN
                       : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                       : 0;
        if (events == 0)
            break;
        long long left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait{fd, events, 0};
        int ready = left > 0 ? ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, INT_MAX)))
                             : 0;
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            result = -1;
            ERR_clear_error();
            break;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return result;
}

}  // namespace

UniversalSocket::UniversalSocket() : ctx(nullptr), ssl(nullptr), requestCount(0), waitExpired(false)
{
}

UniversalSocket::UniversalSocket(const UniversalSocket& other)
    : ZuSocket(other), ctx(other.ctx), ssl(other.ssl), connectionInfo(other.connectionInfo),
      peerAddress(other.peerAddress), requestCount(other.requestCount),
      waitExpired(other.waitExpired)
{
}

UniversalSocket& UniversalSocket::operator=(const UniversalSocket& other)
{
    if (this != &other) {
        ZuSocket::operator=(other);
        ctx = other.ctx;
        ssl = other.ssl;
        connectionInfo = other.connectionInfo;
        peerAddress = other.peerAddress;
        requestCount = other.requestCount;
        waitExpired = other.waitExpired;
    }
    return *this;
}

UniversalSocket::~UniversalSocket() = default;

int UniversalSocket::write(const char* text)
{
    if (ssl == nullptr)
        return ZuSocket::write(text);
    return write(text, text != nullptr ? static_cast<ZuULong>(std::strlen(text)) : 0);
}

int UniversalSocket::write(const ZuString& text)
{
    if (ssl == nullptr)
        return ZuSocket::write(text);
    return write(text.getBuf(), text.length());
}

int UniversalSocket::write(const void* data, ZuULong length)
{
    if (ssl == nullptr)
        return ZuSocket::write(data, length);
    return writeSSL(data, length);
}

int UniversalSocket::writeln(const char* text)
{
    if (ssl == nullptr)
        return ZuSocket::writeln(text);
    int n = write(text);
    return n + write("\r\n", 2);
}

int UniversalSocket::writeln(const ZuString& text)
{
    if (ssl == nullptr)
        return ZuSocket::writeln(text);
    int n = write(text);
    return n + write("\r\n", 2);
}

template <typename Call>
UniversalSocket::TLSCall UniversalSocket::callTLS(Call call)
{
    TLSCall done;
    InUse use(*this);
    ERR_clear_error();
    if (use.handle() == ZU_INVALID_SOCKET)
        return done;
    done.result = call(ssl, use.handle());
    if (done.result <= 0)
        done.error = SSL_get_error(ssl, done.result);
    return done;
}

int UniversalSocket::read(void* buffer, ZuULong length, bool peek)
{
    if (ssl == nullptr)
        return ZuSocket::read(buffer, length, peek);
    return readSSL(buffer, length);
}

int UniversalSocket::writeSSL(const void* data, ZuULong length)
{
    // SSL_write sends whole blocks on a blocking socket.
    const auto* bytes = static_cast<const unsigned char*>(data);
    int total = 0;
    ZuSendPace pace = makeSendPace();
    while (length > 0) {
        // One TLS record at a time, so the pace sees the progress.
        int piece = static_cast<int>(std::min<ZuULong>(length, 16384));
        int n = callTLS([&](SSL* handle, int) { return SSL_write(handle, bytes, piece); }).result;
        if (n <= 0) {
            // Never reported as success and never retried in the clear: the connection ends.
            TLSError error;
            ZuSocket::close();
            throw ZuSocketException(ZuFormattedString("Cannot write SSL data. %s",
                                                      static_cast<const char*>(error.library)),
                                    error.id);
        }
        bytes += n;
        length -= static_cast<ZuULong>(n);
        total += n;
        pace.add(static_cast<ZuULong>(n));
    }
    return total;
}

int UniversalSocket::readSSL(void* buffer, ZuULong length)
{
    if (length == 0)
        return 0;
    // Decrypted bytes an event loop buffered come first.
    if (getBufferedCount() > 0)
        return ZuSocket::read(buffer, length, false);
    int n = callTLS([&](SSL* handle, int) {
                return SSL_read(handle, buffer, clampLength(length));
            }).result;
    if (n < 0) {
        ERR_clear_error();
        throw ZuSocketException("Cannot read SSL data.", -1);
    }
    return n;
}

bool UniversalSocket::readln(ZuString& line, ZuULong maxLength)
{
    line.clear();
    char buffer[1024];
    ZuULong buffered = 0;
    ZuULong total = 0;
    try {
        for (;;) {
            char byte = 0;
            if (read(&byte, 1, false) < 1) {
                line.append(buffer, buffered);
                return false;
            }
            if (byte == '\r')
                continue;
            if (byte == '\n')
                break;
            if (++total > maxLength) {
                throw ZuSocketException(
                    ZuFormattedString("Line too long (more than %u bytes).", maxLength),
                    ERR_LINE_TOO_LONG);
            }
            buffer[buffered++] = byte;
            if (buffered == sizeof buffer) {
                line.append(buffer, buffered);
                buffered = 0;
            }
        }
    } catch (ZuSocketException& e) {
        if (ssl != nullptr || e.getId() != ERR_CLOSED)
            throw;
        line.append(buffer, buffered);
        return false;
    }
    line.append(buffer, buffered);
    return true;
}

int UniversalSocket::closeConnection(bool freeSSL)
{
    if (ssl != nullptr) {
        SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
        {
            // close_notify only on a completed handshake and while our descriptor is still the
            // one OpenSSL writes to (a closed descriptor's number may already be reused).
            InUse use(*this);
            if (use.handle() != ZU_INVALID_SOCKET && use.handle() == SSL_get_fd(ssl) &&
                SSL_is_init_finished(ssl))
                SSL_shutdown(ssl);
        }
        SSL_clear(ssl);
        ERR_clear_error();
        if (freeSSL) {
            SSL_free(ssl);
            ssl = nullptr;
            ctx = nullptr;
        }
    }
    ZuSocket::close();
    return 0;
}

void UniversalSocket::shutdownSending()
{
    InUse use(*this);
    if (use.handle() != ZU_INVALID_SOCKET)
        ::shutdown(use.handle(), SHUT_WR);
}

void UniversalSocket::createSSL(SSLContext* context)
{
    ctx = context != nullptr ? context->getCTX() : nullptr;
    if (ssl != nullptr) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    ERR_clear_error();
    if (ctx != nullptr)
        ssl = SSL_new(ctx);
    // A non-blocking writer hands over what the socket takes and offers the rest again later,
    // from wherever its buffer then lies. The record buffers (about 34 KiB) are given back
    // whenever they are empty, so a kept-alive connection that waits holds none.
    if (ssl != nullptr)
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    if (ssl == nullptr) {
        // A connection that was meant to be TLS never carries on in the clear.
        TLSError error;
        ZuSocket::close();
        throw SSLException(ZuFormattedString("Cannot create SSL handle. %s, ",
                                             static_cast<const char*>(error.library)),
                           error.id);
    }
}

void UniversalSocket::readAhead()
{
    if (ssl != nullptr)
        SSL_set_read_ahead(ssl, 1);
}

void UniversalSocket::initFrom(UniversalSocket& other, int mode)
{
    if (&other != this) {
        ZuSocket::init(other);
        connectionInfo = other.getConnectionInfo();
    } else {
        getConnectionInfo();
    }
    if (ssl == nullptr)
        throw SSLException("Cannot bind SSL handle to socket.", -1);
    if (mode == 1)
        SSL_set_accept_state(ssl);
    else if (mode == 2)
        SSL_set_connect_state(ssl);
    if (SSL_set_fd(ssl, getHandle()) != 1) {
        ERR_clear_error();
        throw SSLException("Cannot bind SSL handle to socket.", -1);
    }
}

std::size_t UniversalSocket::sendSome(const void* data, std::size_t length, bool more,
                                      bool& wantRead)
{
    wantRead = false;
    if (length == 0)
        return 0;
    if (ssl == nullptr) {
        iovec block{const_cast<void*>(data), length};
        return sendSomeOf(&block, 1, more);
    }
    TLSCall call = callTLS([&](SSL* handle, int) {
        return SSL_write(handle, data, clampLength(length));
    });
    if (call.result > 0)
        return static_cast<std::size_t>(call.result);
    ERR_clear_error();
    if (call.error == SSL_ERROR_WANT_WRITE)
        return 0;
    if (call.error == SSL_ERROR_WANT_READ) {
        wantRead = true;
        return 0;
    }
    throw ZuSocketException("Cannot write into socket.", ERR_CREATE);
}

std::size_t UniversalSocket::sendSomeOf(const iovec* blocks, int count, bool more)
{
    if (count <= 0)
        return 0;
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(blocks);
    message.msg_iovlen = static_cast<std::size_t>(count);
    InUse use(*this);
    if (use.handle() == ZU_INVALID_SOCKET)
        throw ZuSocketException("Cannot write into socket.", ERR_CREATE);
    for (;;) {
        ssize_t n = ::sendmsg(use.handle(), &message,
                              MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        throw ZuSocketException("Cannot write into socket.", ERR_CREATE);
    }
}

std::size_t UniversalSocket::sendFileSome(int fd, std::uint64_t offset, std::size_t count)
{
    InUse use(*this);
    if (use.handle() == ZU_INVALID_SOCKET)
        throw ZuSocketException("Cannot write into socket.", ERR_CREATE);
    off_t at = static_cast<off_t>(offset);
    for (;;) {
        // sendfile has no MSG_NOSIGNAL: a peer that went away gives EPIPE because the process
        // ignores SIGPIPE (ZuSocketUtils::startup).
        ssize_t n = ::sendfile(use.handle(), fd, &at, count);
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS))
            return NOT_SENDABLE;
        if (n == 0)
            throw ZuFileException("Cannot read file.", -4);  // the file shrank under the answer
        throw ZuSocketException("Cannot write into socket.", ERR_CREATE);
    }
}

int UniversalSocket::receiveSome(ZuULong maxBuffered, bool& drained)
{
    drained = false;
    if (ssl != nullptr) {
        int n = receive(false, maxBuffered);
        // Over TLS only OpenSSL's wish for more input tells that the socket is empty.
        ZuULong room = 0;
        drained = n < 0 && prepareBuffer(1, maxBuffered, room) != nullptr && room > 0;
        return n;
    }
    ZuULong room = 0;
    char* into = prepareBuffer(16384, maxBuffered, room);
    if (room == 0)
        return -1;
    InUse use(*this);
    if (use.handle() == ZU_INVALID_SOCKET)
        throw ZuSocketException("Connection was closed.", ERR_CLOSED);
    for (;;) {
        ssize_t n = ::recv(use.handle(), into, room, MSG_DONTWAIT);
        if (n > 0) {
            commitBuffer(static_cast<ZuULong>(n));
            drained = static_cast<ZuULong>(n) < room;
            return static_cast<int>(n);
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            drained = true;
            return -1;
        }
        throw ZuSocketException("Connection was closed.", ERR_CLOSED);
    }
}

int UniversalSocket::receive(bool wait, ZuULong maxBuffered)
{
    if (ssl == nullptr)
        return ZuSocket::receive(wait, maxBuffered);
    ZuULong room = 0;
    char* into = prepareBuffer(16384, maxBuffered, room);
    if (room == 0)
        return -1;
    TLSCall call = callTLS([&](SSL* handle, int) {
        return SSL_read(handle, into, clampLength(room));
    });
    if (call.result > 0) {
        commitBuffer(static_cast<ZuULong>(call.result));
        return call.result;
    }
    ERR_clear_error();
    if (call.error == SSL_ERROR_ZERO_RETURN)
        return 0;
    if (!wait && (call.error == SSL_ERROR_WANT_READ || call.error == SSL_ERROR_WANT_WRITE))
        return -1;
    throw ZuSocketException("Cannot read SSL data.", -1);
}

UniversalSocket::Handshake UniversalSocket::continueHandshake()
{
    if (ssl == nullptr)
        return HANDSHAKE_FAILED;
    TLSCall call = callTLS([](SSL* handle, int) { return SSL_accept(handle); });
    if (call.result == 1)
        return HANDSHAKE_DONE;
    if (call.error == SSL_ERROR_WANT_READ)
        return HANDSHAKE_WANT_READ;
    if (call.error == SSL_ERROR_WANT_WRITE)
        return HANDSHAKE_WANT_WRITE;
    failHandshake(call.error == SSL_ERROR_ZERO_RETURN);
    return HANDSHAKE_FAILED;
}

// A handshake that did not complete. A client that closed the connection before it was done
// (a browser's spare connection, a port scanner, a client that gave up without sending its
// reason) is no failure of the server: the caller notes that the client did not open the
// connection. A failure OpenSSL names a reason for throws with that reason.
void UniversalSocket::failHandshake(bool peerClosed)
{
    TLSError failure;
    if (peerClosed || failure.peerClosed || !failure.named())
        return;
    getPeerAddress();
    throw SSLException(ZuFormattedString("Cannot accept SSL connection. %s %s",
                                         static_cast<const char*>(failure.library),
                                         static_cast<const char*>(peerAddress)),
                       failure.id);
}

// The peer text; when no caller set one, "<address>:<port>" of the peer (IPv6 in brackets), from
// the address the socket was accepted with, so it is known also after the peer reset the
// connection.
const ZuString& UniversalSocket::getPeerAddress() const
{
    if (peerAddress.length() > 0 || getPort() == 0)
        return peerAddress;
    ZuString ip;
    if (isIPV6()) {
        ZuSocketUtils::ipAddr2String(getIpAddressIPV6(), ip);
        peerAddress = ZuFormattedString("[%s]:%d", static_cast<const char*>(ip), getPort());
    } else {
        ZuSocketUtils::ipAddr2String(getIpAddress(), ip);
        peerAddress = ZuFormattedString("%s:%d", static_cast<const char*>(ip), getPort());
    }
    return peerAddress;
}

bool UniversalSocket::acceptSSL()
{
    if (ssl == nullptr)
        return false;
    // An event loop may have completed it already.
    if (SSL_is_init_finished(ssl))
        return true;
    int result = callTLS([](SSL* handle, int fd) { return acceptWithinTimeout(handle, fd); }).result;
    // Only 1 is a completed handshake; 0 is a handshake the peer ended.
    if (result == 1)
        return true;
    failHandshake(result == 0);
    return false;
}

ZuULong UniversalSocket::getPendingCount() const
{
    if (ssl == nullptr)
        return getBufferedCount();
    int pending = SSL_pending(ssl);
    return getBufferedCount() + (pending > 0 ? static_cast<ZuULong>(pending) : 0);
}

ConnectionInfo& UniversalSocket::getConnectionInfo()
{
    connectionInfo.ipAddress = getIpAddress();
    return connectionInfo;
}
