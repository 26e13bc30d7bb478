/*
 * Implements a TCP or UDP socket whose copies share one descriptor and one read buffer through
 * Shared, while each copy has its own address, byte count and connected flag. An init sets the
 * address or adopts a descriptor, create makes the system socket, and connect, read and write then
 * use it. Calls that may block register through InUse, which lets another thread close the socket
 * without its number being reused under them. Input can be taken by read, or by receive followed
 * by access to the buffered bytes. The buffer itself has no lock, so one thread at a time may
 * read.
 */
#include "ZuSocket.h"

#include "ZuException.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Size of the read buffer; reads of at least this size bypass it.
constexpr ZuULong READ_BUFFER_SIZE = 16384;
// Lines up to this size are written with one send from the stack.
constexpr ZuULong SMALL_LINE = 1024;

// Completes a connect that a signal interrupted (the connection attempt goes on in the
// background); the final error, 0 on success.
int finishInterruptedConnect(ZuSocketHandle s) {
    // The socket becomes writable when the attempt ends, whether it worked or not; SO_ERROR then
    // tells which. Calling connect again instead would report that an attempt is already under
    // way.
    pollfd p{s, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        return errno;
    }
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
        return errno;
    }
    return err;
}

// A time-out in milliseconds as the socket options take it.
timeval timeoutValue(ZuULong ms) {
    timeval tv{};
    // For example, 2500 ms becomes 2 s and 500000 us. A value of 0 gives a zero timeval, which the
    // socket options take as no time-out.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

// Read buffers of READ_BUFFER_SIZE bytes that sockets released on this thread, for the next
// socket of the thread that needs one: an event loop whose waiting connections hold no buffer
// then allocates none per request.
class SpareBuffers {
public:
    std::unique_ptr<char[]> take() {
        if (spares.empty()) {
            // The bytes are left uninitialised; only the range filled by a receive is ever read.
            return std::make_unique_for_overwrite<char[]>(READ_BUFFER_SIZE);
        }
        std::unique_ptr<char[]> buffer = std::move(spares.back());
        spares.pop_back();
        return buffer;
    }

    void give(std::unique_ptr<char[]> buffer) {
        // When four spares are already kept, the buffer is freed as the parameter goes out of
        // scope.
        if (spares.size() < MAX_SPARES) {
            spares.push_back(std::move(buffer));
        }
    }

private:
    static constexpr std::size_t MAX_SPARES = 4;
    std::vector<std::unique_ptr<char[]>> spares;
};

// One set per thread, so taking and giving need no lock. A buffer may be given back on another
// thread than the one that took it.
thread_local SpareBuffers spareBuffers;

}  // namespace

// The system socket and the read buffer that every copy of a socket shares.
struct ZuSocket::Shared {
    explicit Shared(ZuSocketHandle s) : fd(s) {}

    ~Shared() {
        ZuSocketUtils::close(fd.load(), 2);
        if (pendingClose >= 0) {
            ::close(pendingClose);
        }
    }

    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Registers a call on the descriptor; -1 (nothing registered) when it is closed.
    ZuSocketHandle enter() {
        std::lock_guard<std::mutex> guard(lock);
        // Read under the same lock that close takes: either close sees this call counted, or this
        // call sees -1.
        ZuSocketHandle s = fd.load();
        if (s >= 0) {
            ++callsInProgress;
        }
        return s;
    }

    void leave() {
        std::lock_guard<std::mutex> guard(lock);
        // The last call to leave releases the descriptor that close had to put aside.
        if (--callsInProgress == 0 && pendingClose >= 0) {
            ::close(pendingClose);
            pendingClose = -1;
        }
    }

    // Shutdown wakes every call blocked on the descriptor at once; its number is released only
    // when the last of them has left, so Linux cannot hand it out again underneath them.
    void close(int how) {
        std::lock_guard<std::mutex> guard(lock);
        // The exchange makes a second close do nothing and lets new calls see the socket as closed
        // at once.
        ZuSocketHandle s = fd.exchange(ZU_INVALID_SOCKET);
        if (s < 0) {
            return;
        }
        if (callsInProgress == 0) {
            ZuSocketUtils::close(s, how);
            return;
        }
        // Both directions, whichever how names, as ZuSocketUtils::close does.
        ::shutdown(s, SHUT_RDWR);
        pendingClose = s;
    }

    ZuULong buffered() const { return end - begin; }

    // Room for count more bytes after end (count at most limit - buffered()), moving the
    // buffered bytes to the front and growing the buffer as needed; the room made.
    ZuULong makeRoom(ZuULong count, ZuULong limit) {
        // Example with limit and capacity 16384: 100 unread bytes at the very end of the buffer
        // and a request for 16384. The request is cut to 16284, the 100 bytes move to the front,
        // and 16284 bytes of room are returned without growing. Any move or growth makes earlier
        // pointers into the buffer invalid.
        ZuULong have = buffered();
        // Without this test the unsigned subtraction below would wrap around when the buffer is
        // already at or above the limit.
        if (have >= limit) {
            return 0;
        }
        count = std::min(count, limit - have);
        if (begin > 0 && capacity - end < count) {
            std::memmove(data.get(), data.get() + begin, have);
            begin = 0;
            end = have;
        }
        if (capacity - end < count) {
            // At least doubles, so repeated small requests do not copy the content each time. A
            // first buffer has the usual size and comes from the spares; a full one of 16384 bytes
            // grows to 32768.
            ZuULong size = std::max<ZuULong>(std::max(capacity * 2, READ_BUFFER_SIZE), end + count);
            auto grown = size == READ_BUFFER_SIZE ? spareBuffers.take()
                                                  : std::make_unique_for_overwrite<char[]>(size);
            if (have > 0) {
                std::memcpy(grown.get(), data.get() + begin, have);
            }
            data = std::move(grown);
            capacity = size;
            begin = 0;
            end = have;
        }
        // All the space behind end is reported, which may be more than was asked for.
        return capacity - end;
    }

    // Frees the buffer when it holds nothing (a buffer of the usual size goes to the spares).
    void release() {
        // Unread bytes keep the buffer in place, so a release between two reads loses no data.
        if (!data || buffered() > 0) {
            return;
        }
        if (capacity == READ_BUFFER_SIZE) {
            spareBuffers.give(std::move(data));
        }
        // Frees a buffer of another size; after a give the pointer is already null.
        data.reset();
        capacity = 0;
        begin = 0;
        end = 0;
    }

    // Guards the closing of fd together with the two fields after it. The buffer fields below are
    // not covered.
    std::mutex lock;
    // Atomic because getHandle reads it without the lock.
    std::atomic<ZuSocketHandle> fd;
    int callsInProgress = 0;
    // A descriptor already shut down, waiting for callsInProgress to reach 0.
    ZuSocketHandle pendingClose = ZU_INVALID_SOCKET;
    std::unique_ptr<char[]> data;  // capacity bytes once the first small read needs it
    ZuULong capacity = 0;
    // The receive time-out last set, so that setting the same one again costs no system call.
    ZuULong recvTimeout = ~static_cast<ZuULong>(0);
    // Bytes per second that write demands; 0 means writes run without a pace.
    ZuULong minSendRate = 0;
    ZuULong sendRateWindow = 0;
    // The unread bytes lie from begin up to, but not including, end, and begin <= end <= capacity
    // must hold.
    ZuULong begin = 0;
    ZuULong end = 0;
};

ZuSocket::InUse::InUse(const ZuSocket& socket)
    : shared(socket.shared), fd(shared ? shared->enter() : ZU_INVALID_SOCKET) {}

ZuSocket::InUse::~InUse() {
    // A call on a closed socket was never counted, so it must not lower the count either.
    if (fd >= 0) {
        shared->leave();
    }
}

// Starts as the IPv4 wildcard address with port 0 and no descriptor. The other constructors run
// this first and then one init, so each field has a value before any init can throw.
ZuSocket::ZuSocket() : address{}, bytesRead(0), shutdownMode(1), connected(false) {
    init(static_cast<ZuULong>(INADDR_ANY), 0);
}

ZuSocket::ZuSocket(const char* host, int port, bool preferIPv4) : ZuSocket() {
    init(host, port, preferIPv4);
}

ZuSocket::ZuSocket(const ZuIPAddress& ip) : ZuSocket() {
    init(ip);
}

ZuSocket::ZuSocket(const ZuIPAddressIPV6& ip) : ZuSocket() {
    init(ip);
}

ZuSocket::ZuSocket(ZuSocketHandle s) : ZuSocket() {
    init(s);
}

ZuSocket::ZuSocket(ZuSocketHandle s, const sockaddr& sa, int length) : ZuSocket() {
    init(s, sa, length);
}

ZuSocket::ZuSocket(const ZuSocket& other) = default;
ZuSocket& ZuSocket::operator=(const ZuSocket& other) = default;
ZuSocket::~ZuSocket() = default;

void ZuSocket::init(const ZuSocket& other) {
    *this = other;
}

// Tries the cheap readings first: an empty or null host is the wildcard address, then IPv4 and
// IPv6 literals are parsed, and only a real name reaches the resolver, which may block.
void ZuSocket::init(const char* host, int port, bool preferIPv4) {
    in_addr v4{};
    if (!host || !*host) {
        init(static_cast<ZuULong>(INADDR_ANY), port);
        return;
    }
    if (inet_pton2(AF_INET, host, &v4) == 1) {
        init(static_cast<ZuULong>(v4.s_addr), port);
        return;
    }
    in6_addr v6{};
    if (inet_pton2(AF_INET6, host, &v6) == 1) {
        init(v6, port);
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    // The port is passed as the service text, so the resolver returns addresses with the port
    // already filled in.
    int rc = ::getaddrinfo(host, ZuFormattedString("%u", static_cast<unsigned>(port)), &hints,
                           &results);
    if (rc != 0) {
        // The resolver reports most failures through its own codes and only EAI_SYSTEM through
        // errno. The caller therefore finds either kind in errno.
        int code = rc == EAI_SYSTEM ? errno : rc;
        ZuFormattedString message("Cannot resolve IP address for %s:%u", host,
                                  static_cast<unsigned>(port));
        // Set after the message is built, since formatting may change errno.
        errno = code;
        throw ZuUnknownHostException(message, -1);
    }
    const addrinfo* chosen = results;
    // Skips IPv6 results until another family turns up, but stops at the last entry. With only two
    // IPv6 results the second one is used, so a preference for IPv4 never makes the lookup fail.
    while (preferIPv4 && chosen->ai_family == AF_INET6 && chosen->ai_next) {
        chosen = chosen->ai_next;
    }
    if (chosen->ai_family == AF_INET || chosen->ai_family == AF_INET6) {
        // Copied out before the result list is freed.
        setSockAddr(*chosen->ai_addr, chosen->ai_addrlen);
    }
    ::freeaddrinfo(results);
}

// The address is expected in network byte order and stored as it is, while the port comes in host
// order and is converted here.
void ZuSocket::init(ZuULong ipv4, int port) {
    address = Address{};
    address.v4.sin_family = AF_INET;
    address.v4.sin_port = htons(static_cast<uint16_t>(port));
    address.v4.sin_addr.s_addr = ipv4;
}

void ZuSocket::init(const in6_addr& ipv6, int port) {
    address = Address{};
    address.v6.sin6_family = AF_INET6;
    address.v6.sin6_port = htons(static_cast<uint16_t>(port));
    address.v6.sin6_addr = ipv6;
}

void ZuSocket::init(const ZuIPAddress& ip) {
    init(ip.getIpAddress(), ip.getPort());
}

void ZuSocket::init(const ZuIPAddressIPV6& ip) {
    init(ip.getIpAddress(), ip.getPort());
}

// Takes ownership of the descriptor and uses its local address, unlike the next overload, where
// the caller supplies the address.
void ZuSocket::init(ZuSocketHandle s) {
    adopt(s);
    readLocalAddress(s);
}

void ZuSocket::init(ZuSocketHandle s, const sockaddr& sa, int length) {
    adopt(s);
    setSockAddr(sa, length < 0 ? 0 : static_cast<socklen_t>(length));
}

void ZuSocket::adopt(ZuSocketHandle s) {
    if (shared && shared->fd.load() == s) {
        return;  // already ours: a second owner would close it twice
    }
    // Only this object moves to the new descriptor; copies made earlier keep the old one, which
    // stays open as long as one of them refers to it.
    shared = s >= 0 ? std::make_shared<Shared>(s) : nullptr;
}

void ZuSocket::readLocalAddress(ZuSocketHandle s) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        setSockAddr(*reinterpret_cast<const sockaddr*>(&local), length);
    }
}

void ZuSocket::setSockAddr(const sockaddr& sa, socklen_t length) {
    // Cleared first, so a shorter address leaves zeros behind it; the copy is capped at the size
    // of the union.
    address = Address{};
    std::memcpy(&address, &sa, std::min<std::size_t>(length, sizeof address));
}

// Follows the family stored in the address, so the length passed to bind and connect fits the
// structure.
socklen_t ZuSocket::getSockAddrLength() const {
    return isIPV6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The stored address decides the family, so init has to come before create. SOCK_CLOEXEC keeps the
// descriptor from being inherited by programs started later.
void ZuSocket::create(bool udp) {
    int family = isIPV6() ? AF_INET6 : AF_INET;
    int type = (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC;
    ZuSocketHandle s = ::socket(family, type, 0);
    if (s < 0) {
        ZuSocketUtils::throwError(errno, "Cannot create socket.", ERR_CREATE);
    }
    if (family == AF_INET6) {
        // IPv4 is served by IPv4 sockets of its own; a dual-stack socket would take its port.
        int on = 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // A fresh Shared also resets the send rate, the remembered time-out and the read buffer.
    // Earlier copies keep the previous socket.
    shared = std::make_shared<Shared>(s);
}

void ZuSocket::connect() {
    if (connected) {
        close();
    }
    {
        InUse use(*this);
        if (::connect(use.handle(), getSockAddr(), getSockAddrLength()) != 0) {
            // A signal does not cancel the attempt, so EINTR is followed to its real outcome
            // before it counts as a failure.
            int err = errno == EINTR ? finishInterruptedConnect(use.handle()) : errno;
            if (err != 0) {
                // The wait reports its error as a return value, while throwException takes it from
                // errno.
                errno = err;
                throwException("Cannot connect to %s:%u", *this);
            }
        }
    }
    connected = true;
    bytesRead = 0;
}

int ZuSocket::write(const char* text) {
    // Null text sends nothing and gives 0.
    return text ? write(text, static_cast<ZuULong>(std::strlen(text))) : 0;
}

int ZuSocket::write(const ZuString& text) {
    return write(text.getBuf(), text.length());
}

int ZuSocket::write(const void* data, ZuULong length) {
    InUse use(*this);
    if (shared && shared->minSendRate > 0) {
        // Each write gets its own pace, so idle time between two writes does not count against the
        // peer.
        ZuSendPace pace = makeSendPace();
        return ZuSocketUtils::write(use.handle(), data, length, &pace);
    }
    return ZuSocketUtils::write(use.handle(), data, length);
}

int ZuSocket::writeln(const char* text) {
    ZuULong length = text ? static_cast<ZuULong>(std::strlen(text)) : 0;
    // Text and LF leave in one send: two small sends would wait for each other under Nagle's
    // algorithm and the peer's delayed acknowledgement.
    if (length < SMALL_LINE) {
        char line[SMALL_LINE + 1];
        // The empty text stands in for null because memcpy must not be given a null pointer, even
        // for 0 bytes. The longest line on this path is 1023 bytes plus LF.
        std::memcpy(line, text ? text : "", length);
        line[length] = '\n';
        return write(line, length + 1);
    }
    // Null text has length 0 and took the path above, so text is valid here.
    ZuString line(text, length);
    line.append('\n');
    return write(line.getBuf(), line.length());
}

int ZuSocket::writeln(const ZuString& text) {
    // Goes by the stored length and not by a terminator, so zero bytes inside the text are sent
    // too.
    if (text.length() < SMALL_LINE) {
        char line[SMALL_LINE + 1];
        std::memcpy(line, text.getBuf(), text.length());
        line[text.length()] = '\n';
        return write(line, text.length() + 1);
    }
    ZuString line(text);
    line.append('\n');
    return write(line.getBuf(), line.length());
}

// Hands out buffered bytes first and asks the system only when there are none. With 100 bytes
// buffered, a read of 500 returns 100 without waiting, so callers needing an exact amount must
// loop.
int ZuSocket::read(void* buffer, ZuULong length, bool peek) {
    if (length == 0) {
        return 0;
    }
    if (getHandle() < 0) {
        ZuSocketUtils::throwError(EBADF, "Connection was closed.", ERR_CLOSED);
    }
    Shared& state = *shared;
    ZuULong received = 0;
    if (state.buffered() == 0) {
        InUse use(*this);
        // A large read goes straight into the caller's memory and saves a copy. A peek may not
        // take this path, since the bytes would be gone for the next read.
        if (length >= READ_BUFFER_SIZE && !peek) {
            int n = ZuSocketUtils::read(use.handle(), buffer, length, received, false);
            bytesRead += received;
            return n;
        }
        state.begin = 0;
        state.end = 0;
        ZuULong room = state.makeRoom(READ_BUFFER_SIZE, READ_BUFFER_SIZE);
        int n = ZuSocketUtils::read(use.handle(), state.data.get(), room, received, false);
        // Set only after the read returns; if it throws, the buffer stays empty.
        state.end = static_cast<ZuULong>(n);
        if (n == 0) {
            return 0;
        }
    }
    ZuULong n = std::min(length, state.buffered());
    std::memcpy(buffer, state.data.get() + state.begin, n);
    // A peek leaves both the position and the byte count, so the same bytes are returned again.
    if (!peek) {
        state.begin += n;
        bytesRead += n;
    }
    return static_cast<int>(n);
}

bool ZuSocket::readln(ZuString& line, ZuULong maxLength) {
    return ZuSocketUtils::readln(this, line, maxLength);
}

void ZuSocket::close() {
    if (shared) {
        // Closes the descriptor for every copy, but only this object's connected flag is cleared
        // below.
        shared->close(shutdownMode);
    }
    connected = false;
}

bool ZuSocket::isConnected() const {
    // The handle is checked too, because a copy may have closed the shared socket while this flag
    // is still set.
    return connected && getHandle() >= 0;
}

bool ZuSocket::setOption(int level, int name, const void* value, socklen_t length) {
    return ::setsockopt(getHandle(), level, name, value, length) == 0;
}

bool ZuSocket::setReuseAddress(bool on) {
    int value = on ? 1 : 0;
    return setOption(SOL_SOCKET, SO_REUSEADDR, &value, sizeof value);
}

bool ZuSocket::setRecvTimeout(ZuULong ms) {
    if (shared && shared->recvTimeout == ms) {
        return true;
    }
    timeval tv = timeoutValue(ms);
    if (!setOption(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv)) {
        return false;
    }
    if (shared) {
        // Remembered only after the system accepted it, so a failed attempt is made again next
        // time.
        shared->recvTimeout = ms;
    }
    return true;
}

bool ZuSocket::setSendTimeout(ZuULong ms) {
    timeval tv = timeoutValue(ms);
    return setOption(SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool ZuSocket::setRecvBufSize(ZuULong size) {
    // The option takes an int; a size of 3000000000 is cut to 2147483647 instead of turning
    // negative.
    int value = static_cast<int>(std::min<ZuULong>(size, INT32_MAX));
    return setOption(SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
}

bool ZuSocket::setSendBufSize(ZuULong size) {
    int value = static_cast<int>(std::min<ZuULong>(size, INT32_MAX));
    return setOption(SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
}

void ZuSocket::setMinSendRate(ZuULong bytesPerSecond, ZuULong windowMs) {
    // Kept with the shared socket, so it applies to all copies. Before create or an adopted
    // descriptor there is nowhere to keep it and the call has no effect.
    if (shared) {
        shared->minSendRate = bytesPerSecond;
        shared->sendRateWindow = windowMs;
    }
}

ZuSendPace ZuSocket::makeSendPace() const {
    return shared ? ZuSendPace(shared->minSendRate, shared->sendRateWindow) : ZuSendPace(0, 0);
}

bool ZuSocket::setNonBlocking(bool on) {
    ZuSocketHandle s = getHandle();
    int flags = ::fcntl(s, F_GETFL);
    if (flags == -1) {
        return false;
    }
    // Changes one bit of the flags just read, so the other status flags survive. A closed socket
    // already failed at the read above.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, flags) == 0;
}

ZuULong ZuSocket::getBufferedCount() const {
    return shared ? shared->buffered() : 0;
}

const char* ZuSocket::getBufferedData() const {
    if (!shared || shared->buffered() == 0) {
        return nullptr;
    }
    // The pointer holds until the buffer is moved, grown or released, so fetch it again after
    // prepareBuffer, receive or releaseBuffer.
    return shared->data.get() + shared->begin;
}

void ZuSocket::consumeBuffered(ZuULong count) {
    if (shared) {
        shared->begin += std::min(count, shared->buffered());
        bytesRead += count;
    }
}

// First half of filling the buffer from outside: write at most room bytes at the returned pointer,
// then report them with commitBuffer. Null with room 0 means there is no socket or the buffered
// bytes have reached maxBuffered.
char* ZuSocket::prepareBuffer(ZuULong want, ZuULong maxBuffered, ZuULong& room) {
    room = 0;
    if (!shared) {
        return nullptr;
    }
    room = shared->makeRoom(want, maxBuffered);
    return room > 0 ? shared->data.get() + shared->end : nullptr;
}

void ZuSocket::commitBuffer(ZuULong count) {
    if (shared) {
        // The count is not checked, so it must not exceed the room given by prepareBuffer;
        // otherwise end would pass the capacity.
        shared->end += count;
    }
}

void ZuSocket::releaseBuffer() {
    if (shared) {
        shared->release();
    }
}

// Adds the bytes of one receive to the buffer and returns their number. The result is 0 when the
// peer has ended its sending, and -1 when the buffer is at its limit or, without wait, when
// nothing is pending. Bytes already buffered stay in front of the new ones.
int ZuSocket::receive(bool wait, ZuULong maxBuffered) {
    if (getHandle() < 0) {
        ZuSocketUtils::throwError(EBADF, "Connection was closed.", ERR_CLOSED);
    }
    ZuULong room = 0;
    char* into = prepareBuffer(READ_BUFFER_SIZE, maxBuffered, room);
    if (room == 0) {
        return -1;
    }
    InUse use(*this);
    for (;;) {
        // MSG_DONTWAIT makes this single call non-blocking and leaves the descriptor's mode alone.
        ssize_t n = ::recv(use.handle(), into, room, wait ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            shared->end += static_cast<ZuULong>(n);
            return static_cast<int>(n);
        }
        if (n == 0) {
            return 0;
        }
        int err = errno;
        if (err == EINTR) {
            continue;
        }
        // In a waiting call on a blocking socket this means the receive time-out ran out.
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!wait) {
                return -1;
            }
            ZuSocketUtils::throwError(err, "Read timeout", ERR_READ_TIMEOUT);
        }
        ZuSocketUtils::throwError(err, "Connection was closed.", ERR_CLOSED);
    }
}

ZuSocketHandle ZuSocket::getHandle() const {
    return shared ? shared->fd.load() : ZU_INVALID_SOCKET;
}

int ZuSocket::getPort() const {
    return ntohs(isIPV6() ? address.v6.sin6_port : address.v4.sin_port);
}

ZuULong ZuSocket::getIpAddress() const {
    // In network byte order, as init takes it; an IPv6 address gives 0.
    return isIPV6() ? 0 : address.v4.sin_addr.s_addr;
}

in6_addr ZuSocket::getIpAddressIPV6() const {
    return isIPV6() ? address.v6.sin6_addr : in6addr_any;
}

void ZuSocket::getPeerName(ZuString& ip, ZuString& port) const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(getHandle(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return;
    }
    if (peer.ss_family == AF_INET6) {
        ZuSocketUtils::ipAddr2String(address.v6.sin6_addr, ip);
    } else {
        ZuSocketUtils::ipAddr2String(static_cast<ZuULong>(address.v4.sin_addr.s_addr), ip);
    }
    port = ZuFormattedString("%d", getPort());
}

// Asks the system for both peers, so the stored addresses play no part. Ports are ignored, and two
// different families never match. An unconnected or closed socket on either side gives false.
bool ZuSocket::isSamePeerIP(const ZuSocket& other) const {
    sockaddr_storage mine{}, theirs{};
    socklen_t myLength = sizeof mine, theirLength = sizeof theirs;
    if (::getpeername(getHandle(), reinterpret_cast<sockaddr*>(&mine), &myLength) != 0 ||
        ::getpeername(other.getHandle(), reinterpret_cast<sockaddr*>(&theirs), &theirLength) != 0 ||
        mine.ss_family != theirs.ss_family) {
        return false;
    }
    if (mine.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&mine)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(&theirs)->sin6_addr, 16) == 0;
    }
    return reinterpret_cast<const sockaddr_in*>(&mine)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&theirs)->sin_addr.s_addr;
}

void ZuSocket::throwException(const char* format, const ZuSocket& s) {
    // Saved before the address is formatted and put back before the throw, so the handler still
    // sees the error of the failed call.
    int err = errno;
    ZuString text;
    if (s.isIPV6()) {
        ZuSocketUtils::ipAddr2String(s.address.v6.sin6_addr, text);
    } else {
        ZuSocketUtils::ipAddr2String(static_cast<ZuULong>(s.address.v4.sin_addr.s_addr), text);
    }
    // The format must take a text and then an unsigned number, in that order.
    ZuFormattedString message(format, static_cast<const char*>(text),
                              static_cast<unsigned>(s.getPort()));
    errno = err;
    throw ZuSocketException(message, ERR_CONNECT);
}
