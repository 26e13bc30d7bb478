/*
 * Moves bytes over system sockets and translates between host names, address text and binary
 * addresses. read does one successful recv per call, write loops until everything is sent, and
 * readln builds lines on top of a ZuSocketIO rather than a handle; failures become exceptions with
 * the cause placed in errno first. Host lookups go through lookupFirst, and firstInterfaceAddress
 * steps in where the machine's own name gives no usable address. IPv4 addresses travel as ZuULong
 * in network order, so code that looks at single octets must convert them first.
 */
#include "ZuSocketUtils.h"

#include "ZuException.h"
#include "ZuSocket.h"
#include "ZuSocketIO.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// Line pieces are gathered here before they are appended, so a long line grows in few steps.
constexpr ZuULong LINE_PIECE = 1024;

// Lets read and write tell what EAGAIN means: no data or no room on a non-blocking socket, an
// expired time-out on a blocking one. A failed fcntl counts as blocking.
bool isNonBlocking(ZuSocketHandle s) {
    int flags = ::fcntl(s, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) != 0;
}

// Waits until a non-blocking socket can take more data; false when it cannot be waited on.
bool waitWritable(ZuSocketHandle s) {
    pollfd p{s, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, -1);
    } while (rc < 0 && errno == EINTR);
    // A wake-up that carries only an error or hang-up flag gives false, and write then throws the
    // error it had saved before waiting.
    return rc > 0 && (p.revents & POLLOUT) != 0;
}

// The error code a failed lookup records: getaddrinfo's own code, or errno for a system failure.
int lookupErrorCode(int gaiCode) {
    // EAI_SYSTEM only says that the cause is in errno, so this has to run before another call can
    // change errno.
    return gaiCode == EAI_SYSTEM ? errno : gaiCode;
}

// Takes the code as an argument because formatting the message may alter errno; it is restored
// here just before the exception is built.
[[noreturn]] void throwUnknownHost(int errorCode, const ZuString& message) {
    errno = errorCode;
    throw ZuUnknownHostException(message, -1);
}

bool isLoopback(ZuULong address) {
    return (ntohl(address) >> 24) == 127;
}

// The first address of family of host (with service, may be null); 0 or getaddrinfo's code.
int lookupFirst(const char* host, const char* service, int family, void* out) {
    addrinfo hints{};
    hints.ai_family = family;
    // Fixing the type and protocol keeps getaddrinfo from listing the same address once for each
    // kind of socket.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    int rc = ::getaddrinfo(host, service, &hints, &results);
    if (rc != 0) {
        return lookupErrorCode(rc);
    }
    // Copies the bare address, 4 or 16 bytes, so out must have room for the family asked for. If
    // no entry matches, out keeps what the caller put there and the result is still 0.
    for (const addrinfo* p = results; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && family == AF_INET) {
            std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, 4);
            break;
        }
        if (p->ai_family == AF_INET6 && family == AF_INET6) {
            std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
            break;
        }
    }
    ::freeaddrinfo(results);
    return 0;
}

// The first address of an interface that is up and not a loopback: IPv4, or a global IPv6.
bool firstInterfaceAddress(int family, void* out) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* p = list; p && !found; p = p->ifa_next) {
        // ifa_addr is null for an interface without an address, so that test must come before the
        // family is read.
        if (!p->ifa_addr || p->ifa_addr->sa_family != family || (p->ifa_flags & IFF_LOOPBACK) ||
            !(p->ifa_flags & IFF_UP)) {
            continue;
        }
        if (family == AF_INET) {
            const in_addr& a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr;
            if (!isLoopback(a.s_addr)) {
                std::memcpy(out, &a, 4);
                found = true;
            }
        } else {
            const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr;
            // A link-local address is usable only together with its interface's scope id, which an
            // in6_addr cannot carry.
            if (!IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_LINKLOCAL(&a)) {
                std::memcpy(out, &a, 16);
                found = true;
            }
        }
    }
    ::freeifaddrs(list);
    return found;
}

// Reverse lookup of a socket address; a name is required.
void reverseLookup(const sockaddr* sa, socklen_t length, ZuString& name, const ZuString& text) {
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise getnameinfo would hand back the
    // digits as if they were a name.
    int rc = ::getnameinfo(sa, length, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        int code = lookupErrorCode(rc);
        throwUnknownHost(code, ZuFormattedString("Cannot resolve IP address for %s",
                                                 static_cast<const char*>(text)));
    }
    name.assign(host);
}

// "1".."65535" without sign or blanks.
bool isPortText(const char* text) {
    std::size_t n = std::strlen(text);
    // With at most five digits, atol sees no more than 99999 and cannot overflow; the digits-only
    // test also refuses a sign or blank that atol would accept.
    if (n == 0 || n > 5 || std::strspn(text, "0123456789") != n) {
        return false;
    }
    return std::atol(text) <= 65535;
}

void formatAddress(int family, const void* address, ZuString& out, ZuULong longest) {
    out.resize(longest);
    char* buffer = reinterpret_cast<char*>(out.getBuf());
    if (::inet_ntop(family, address, buffer, longest + 1) == nullptr) {
        out.truncate(0);
        return;
    }
    out.truncate(static_cast<ZuULong>(std::strlen(buffer)));
}

}  // namespace

void ZuSocketUtils::startup() {
    // This setting holds for the whole process. write already passes MSG_NOSIGNAL, but sends made
    // by other means, such as sendfile, would end the process with SIGPIPE when the peer is gone;
    // now they fail with EPIPE.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void ZuSocketUtils::shutdown() {}

void ZuSocketUtils::throwError(int errorCode, const char* message, int id) {
    errno = errorCode;
    throw ZuSocketException(message, id);
}

int ZuSocketUtils::read(ZuSocketHandle s, void* buffer, ZuULong length, ZuULong& count,
                        bool peek) {
    // Must come before recv: a 0 from recv is taken below as the peer's orderly close, and a
    // request for no bytes could give 0 as well.
    if (length == 0) {
        return 0;
    }
    // The count is returned as an int, so one call asks for no more than an int can hold.
    std::size_t asked = length > INT_MAX ? INT_MAX : length;
    for (;;) {
        ssize_t n = ::recv(s, buffer, asked, peek ? MSG_PEEK : 0);
        if (n > 0) {
            count += static_cast<ZuULong>(n);
            return static_cast<int>(n);
        }
        if (n == 0) {
            throwError(0, "Connection was closed.", ZuSocketIO::ERR_CLOSED);
        }
        // Saved at once, because the fcntl in isNonBlocking may overwrite errno.
        int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // Linux reports both "nothing to read yet" and an expired SO_RCVTIMEO this way.
            if (isNonBlocking(s)) {
                return 0;
            }
            throwError(err, "Read timeout", ZuSocketIO::ERR_READ_TIMEOUT);
        }
        throwError(err, "Connection was closed.", ZuSocketIO::ERR_CLOSED);
    }
}

ZuSendPace::ZuSendPace(ZuULong bytesPerSecond, ZuULong windowMs)
    : bytesPerSecond(bytesPerSecond), windowMs(windowMs), windowStart(std::chrono::steady_clock::now()),
      windowBytes(0) {}

void ZuSendPace::add(ZuULong bytes) {
    if (bytesPerSecond == 0 || windowMs == 0) {
        return;
    }
    // Bytes pile up until a window has run its full time; only then is the rate judged, so a short
    // stall inside a window does no harm.
    windowBytes += bytes;
    auto now = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart).count();
    if (elapsed < static_cast<long long>(windowMs)) {
        return;
    }
    // Compares against the time that really passed, not windowMs, and multiplies instead of
    // dividing to avoid rounding. With 1000 bytes per second and 5000 ms elapsed, 5000 bytes pass
    // (5000000 on both sides) and 4999 throw.
    if (windowBytes * 1000 < static_cast<std::uint64_t>(bytesPerSecond) * static_cast<std::uint64_t>(elapsed)) {
        ZuSocketUtils::throwError(ETIMEDOUT, "Cannot write into socket.", ZuSocketIO::ERR_CREATE);
    }
    windowStart = now;
    windowBytes = 0;
}

int ZuSocketUtils::write(ZuSocketHandle s, const void* data, ZuULong length, ZuSendPace* pace) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // send may accept only part of the data, so p and length move on by what was taken and the
        // loop sends the rest.
        ssize_t n = ::send(s, p, length, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            length -= static_cast<ZuULong>(n);
            if (pace != nullptr) {
                pace->add(static_cast<ZuULong>(n));
            }
            continue;
        }
        // A send that returns 0 sets no errno, so EIO stands in for a stale value.
        int err = n == 0 ? EIO : errno;
        if (err == EINTR) {
            continue;
        }
        // Only a non-blocking socket waits and tries again. On a blocking one EAGAIN means that
        // the send time-out expired, which falls through to the throw.
        if ((err == EAGAIN || err == EWOULDBLOCK) && isNonBlocking(s) && waitWritable(s)) {
            continue;
        }
        throwError(err, "Cannot write into socket.", ZuSocketIO::ERR_CREATE);
    }
    return 0;
}

void ZuSocketUtils::close(ZuSocketHandle s, int how) {
    if (s < 0) {
        return;
    }
    // Whichever direction how names, the receiving side goes too: one call shuts down both.
    static_cast<void>(how);
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
}

bool ZuSocketUtils::readln(ZuSocketIO* io, ZuString& line, ZuULong maxLength) {
    line.truncate(0);
    char piece[LINE_PIECE];
    ZuULong fill = 0;
    ZuULong total = 0;
    try {
        for (;;) {
            char c;
            // Reading single bytes leaves everything after the line end unread for the next call.
            // Over ZuSocket this stays cheap, since its read serves them from a buffer.
            if (io->read(&c, 1, false) <= 0) {
                // No byte: a non-blocking socket without data, or a TLS connection that ended.
                line.append(piece, fill);
                return false;
            }
            if (c == '\r') {
                continue;
            }
            if (c == '\n') {
                line.append(piece, fill);
                return true;
            }
            // Tested after the line end, so a line of exactly maxLength bytes passes: with a limit
            // of 4, "abcd" and LF is returned, while a fifth character throws.
            if (total == maxLength) {
                // The line keeps every byte consumed, so the stream goes on right after it.
                line.append(piece, fill);
                // The handler below appends piece again; without this reset these bytes would
                // appear twice in line.
                fill = 0;
                line.append(c);
                throw ZuSocketException(
                    ZuFormattedString("Line too long (more than %u bytes).", maxLength),
                    ZuSocketIO::ERR_LINE_TOO_LONG);
            }
            piece[fill++] = c;
            ++total;
            if (fill == LINE_PIECE) {
                line.append(piece, fill);
                fill = 0;
            }
        }
    } catch (const ZuSocketException& e) {
        // After a time-out too, line holds what had arrived. A caller that wants to go on must
        // save it, since the next call starts by emptying line.
        line.append(piece, fill);
        // A closed connection is reported as false rather than by an exception, with the
        // unfinished line kept; other failures go on to the caller.
        if (e.getId() != ZuSocketIO::ERR_CLOSED) {
            throw;
        }
        io->close();
        return false;
    }
}

// Opens a separate TCP connection to the address of s and drops it without sending anything; s
// itself is not touched. A failed connect reaches the caller as an exception. The order matters:
// create needs the family that init sets, and connect needs the socket.
void ZuSocketUtils::ping(const ZuSocket& s) {
    ZuSocket probe;
    probe.init(s.getIpAddress(), s.getPort());
    probe.create(false);
    probe.connect();
    probe.close();
}

ZuULong ZuSocketUtils::ipAddr2NBO(const char* text) {
    in_addr a{};
    if (!text || ::inet_aton(text, &a) == 0) {
        return ZU_INADDR_NONE;
    }
    return a.s_addr;
}

bool ZuSocketUtils::isIpAddress(const char* text) {
    return ipAddr2NBO(text) != ZU_INADDR_NONE;
}

bool ZuSocketUtils::ipAddr2INADDR(const char* text, in_addr& out) {
    return inet_pton2(AF_INET, text, &out) == 1;
}

bool ZuSocketUtils::ipAddr2INADDR(const char* text, in6_addr& out) {
    return inet_pton2(AF_INET6, text, &out) == 1;
}

void ZuSocketUtils::ipAddr2String(ZuULong address, ZuString& out) {
    in_addr a{};
    a.s_addr = address;
    formatAddress(AF_INET, &a, out, INET_ADDRSTRLEN - 1);
}

void ZuSocketUtils::ipAddr2String(const in6_addr& address, ZuString& out) {
    // 39 characters: eight groups of four hexadecimal digits; the longer mixed forms with an
    // embedded IPv4 part are never produced for such an address.
    formatAddress(AF_INET6, &address, out, INET6_ADDRSTRLEN - 1);
}

ZuULong ZuSocketUtils::resolveHost(const char* name) {
    // No name means this machine.
    if (!name || !*name) {
        return getLocalIpAddress();
    }
    ZuULong address = 0;
    int rc = lookupFirst(name, nullptr, AF_INET, &address);
    if (rc != 0) {
        throwUnknownHost(rc, ZuFormattedString("Cannot resolve IP adress for host %s", name));
    }
    return address;
}

void ZuSocketUtils::resolveHost(const char* host, in6_addr& out, const char* service) {
    if (host && *host) {
        // A literal, with or without brackets and port, is taken as it is and needs no lookup.
        if (inet_pton2(AF_INET6, host, &out) == 1) {
            return;
        }
        int rc = lookupFirst(host, service, AF_INET6, &out);
        if (rc != 0) {
            throwUnknownHost(rc, ZuFormattedString("Cannot resolve IPV6 address for %s", host));
        }
        return;
    }
    ZuString name;
    getLocalHost(name);
    // Starts as :: so that a lookup that fills nothing in is caught by the unspecified test below.
    // Without a host the order is own name, first interface address, then ::1, so a failed lookup
    // does not throw here.
    in6_addr local{};
    if (lookupFirst(name, service, AF_INET6, &local) == 0 && !IN6_IS_ADDR_LOOPBACK(&local) &&
        !IN6_IS_ADDR_UNSPECIFIED(&local)) {
        out = local;
        return;
    }
    if (!firstInterfaceAddress(AF_INET6, &out)) {
        out = in6addr_loopback;
    }
}

void ZuSocketUtils::resolveIpAddress(ZuULong address, ZuString& name, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The lookup asks for no service name, so the port only completes the address structure.
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = address;
    ZuString text;
    ipAddr2String(address, text);
    reverseLookup(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, name, text);
}

void ZuSocketUtils::resolveIpAddress(const in6_addr& address, ZuString& name, int port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = address;
    ZuString text;
    ipAddr2String(address, text);
    reverseLookup(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, name, text);
}

void ZuSocketUtils::getLocalHost(ZuString& name) {
    // gethostname need not terminate a name it had to cut; the zeroed array with one byte held
    // back guarantees the NUL.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    name.assign(host);
}

ZuULong ZuSocketUtils::getLocalIpAddress() {
    ZuString name;
    getLocalHost(name);
    ZuULong address = 0;
    int rc = lookupFirst(name, nullptr, AF_INET, &address);
    if (rc != 0 || isLoopback(address)) {
        // Many Linux hosts map their own name to 127.0.1.1 or not at all; the machine's address
        // is then the one of its first real interface.
        ZuULong interfaceAddress = 0;
        if (firstInterfaceAddress(AF_INET, &interfaceAddress)) {
            return interfaceAddress;
        }
    }
    // Reached when no interface address was found either. A failed lookup throws, but a loopback
    // result is still returned, so a machine without a network gets its 127.x address.
    if (rc != 0) {
        throwUnknownHost(rc, ZuFormattedString("Cannot resolve IP adress for host %s",
                                               static_cast<const char*>(name)));
    }
    return address;
}

void ZuSocketUtils::getLocalIpAddress(ZuString& text) {
    ipAddr2String(getLocalIpAddress(), text);
}

int inet_pton2(int family, const char* text, void* out) {
    if (!text || (family != AF_INET && family != AF_INET6)) {
        return 0;
    }
    char work[66];
    // Works on a copy because the separators are overwritten below. The longest useful text fits:
    // 45 characters of IPv6 address, two brackets, a colon and five port digits make 53.
    std::size_t n = strnlen(text, 65);
    std::memcpy(work, text, n);
    work[n] = '\0';
    char* address = work;
    if (family == AF_INET) {
        char* colon = std::strchr(work, ':');
        if (colon) {
            if (!isPortText(colon + 1)) {
                return 0;
            }
            *colon = '\0';
        }
    } else if (work[0] == '[') {
        char* end = std::strchr(work, ']');
        // After the bracket only the end or a colon with a port may follow: "[::1]:8080" passes,
        // "[::1]x" does not. The port is checked and then dropped.
        if (!end || (end[1] != '\0' && (end[1] != ':' || !isPortText(end + 2)))) {
            return 0;
        }
        *end = '\0';
        address = work + 1;
    }
    // Parsed into a local array first, so out stays untouched when the text is refused.
    unsigned char bytes[16];
    if (::inet_pton(family, address, bytes) != 1) {
        return 0;
    }
    std::memcpy(out, bytes, family == AF_INET ? 4 : 16);
    return 1;
}
