#pragma once
// Static socket services of the class library: process start-up for sockets, the receive, send,
// close and line-reading steps every socket class shares, address text conversions and name
// resolution (name to address and back, the machine's own name and address).
//
// Failures throw ZuSocketException (ids in ZuSocketIO.h) or, for every failed lookup,
// ZuUnknownHostException with id -1. Lookup failures record getaddrinfo's own code (as an
// unsigned number; gai_strerror gives its text) or, for system failures, errno.
// Everything here is thread-safe; the lookups block the calling thread.

#include <chrono>
#include <cstdint>
#include "ZuString.h"
#include "ZuTypes.h"

#include <netinet/in.h>

class ZuSocket;
class ZuSocketIO;

// A system socket: a file descriptor, -1 when none.
using ZuSocketHandle = int;
constexpr ZuSocketHandle ZU_INVALID_SOCKET = -1;

// The IPv4 address "none": what ipAddr2NBO gives for a text that is no address.
constexpr ZuULong ZU_INADDR_NONE = 0xFFFFFFFFu;

// ZuSendPace: the progress of one long send against a minimum rate. Made when the send starts;
// add() after every piece throws ZuSocketException "Cannot write into socket." (-3) once a whole
// window passed with fewer than rate * window bytes sent in it, so a peer that reads too slowly
// cannot hold the sender. A rate or window of 0 checks nothing.
class ZuSendPace {
public:
    ZuSendPace(ZuULong bytesPerSecond, ZuULong windowMs);
    void add(ZuULong bytes);

private:
    ZuULong bytesPerSecond;
    ZuULong windowMs;
    std::chrono::steady_clock::time_point windowStart;
    std::uint64_t windowBytes;
};

class ZuSocketUtils {
public:
    // Prepares the process for sockets: ignores SIGPIPE process-wide (a peer that went away must
    // give an error, not end the program). Never throws; called by ZuSystem::startup.
    static void startup();
    // Counterpart of startup; nothing needs undoing on Linux.
    static void shutdown();

    // One receive of at most length bytes from s (with peek the data stays queued); the count is
    // returned and added to count. Returns 0 when a non-blocking socket has nothing to read.
    // Throws "Read timeout" (-5) when the receive time-out expired (the socket stays usable) and
    // "Connection was closed." (-6) when the peer closed the connection or any other error occurs.
    static int read(ZuSocketHandle s, void* buffer, ZuULong length, ZuULong& count, bool peek);
    // Sends all length bytes (repeating partial sends); returns 0. Throws "Cannot write into
    // socket." (-3) on failure. Never raises SIGPIPE.
    // With pace, every piece sent is added to it (see ZuSendPace).
    static int write(ZuSocketHandle s, const void* data, ZuULong length,
                     ZuSendPace* pace = nullptr);
    // Shuts s down in direction how (0 receiving, 1 sending, 2 and anything else both) and closes
    // it. The receiving side is always shut down as well, so that a thread blocked in accept or
    // recv on s wakes up (closing alone does not wake it on Linux).
    static void close(ZuSocketHandle s, int how);
    // Reads one line through io: every CR is dropped, an LF ends the line (not kept); the line
    // holds every other byte, NUL bytes included. Returns true for a complete line. When the peer
    // closes the connection (-6) io is closed and the result is false (line then holds the bytes
    // received before). A line of more than maxLength bytes (CRs not counted) throws
    // ZuSocketException "Line too long (more than %u bytes)." (-10) as soon as byte maxLength + 1
    // arrives; line then holds those maxLength + 1 bytes and the rest of the line stays to be
    // read. That and the read time-out (-5) leave io open. Other socket failures are thrown on.
    // Whatever ends the line early, line holds every byte consumed so far.
    static bool readln(ZuSocketIO* io, ZuString& line, ZuULong maxLength);
    // Checks that s's IPv4 address and port accept a TCP connection: connects a new socket and
    // closes it at once. Throws "Cannot create socket." (-3) or "Cannot connect to %s:%u" (-2).
    static void ping(const ZuSocket& s);
    // Throws ZuSocketException(message, id) recording errorCode (an errno value) as its error code.
    [[noreturn]] static void throwError(int errorCode, const char* message, int id);

    // The IPv4 address (network order) of a dotted text (the short forms a.b.c, a.b and a, and
    // octal and hexadecimal parts, are accepted); ZU_INADDR_NONE when the text is no address.
    static ZuULong ipAddr2NBO(const char* text);
    // True when ipAddr2NBO does not give ZU_INADDR_NONE (so 255.255.255.255 counts as no address).
    static bool isIpAddress(const char* text);
    // inet_pton2 with AF_INET or AF_INET6; true on success.
    static bool ipAddr2INADDR(const char* text, in_addr& out);
    static bool ipAddr2INADDR(const char* text, in6_addr& out);
    // The text of the address without a port (at most 15 characters for IPv4, 39 for IPv6);
    // out becomes empty when no text can be formed.
    static void ipAddr2String(ZuULong address, ZuString& out);
    static void ipAddr2String(const in6_addr& address, ZuString& out);

    // The first IPv4 address (network order) of name; an empty or null name gives the machine's
    // own address (getLocalIpAddress). Throws ZuUnknownHostException "Cannot resolve IP adress
    // for host %s".
    static ZuULong resolveHost(const char* name);
    // An IPv6 literal is taken as it is; otherwise the first IPv6 address the lookup of host with
    // service gives. An empty host gives the machine's own IPv6 address: the host name's, else the
    // first global address of the interfaces, else ::1. Throws ZuUnknownHostException "Cannot
    // resolve IPV6 address for %s".
    static void resolveHost(const char* host, in6_addr& out, const char* service);
    // Reverse lookup of the address (a name is required; a numeric answer does not count) into
    // name. Throws ZuUnknownHostException "Cannot resolve IP address for %s" (the address text).
    static void resolveIpAddress(ZuULong address, ZuString& name, int port);
    static void resolveIpAddress(const in6_addr& address, ZuString& name, int port);
    // The machine's host name.
    static void getLocalHost(ZuString& name);
    // The machine's IPv4 address (network order): the host name's first address; when that is a
    // loopback address (127.x) or the name does not resolve, the first non-loopback IPv4 address
    // of the interfaces. Throws ZuUnknownHostException when there is neither.
    static ZuULong getLocalIpAddress();
    // Its dotted text.
    static void getLocalIpAddress(ZuString& text);

    ZuSocketUtils() = delete;
};

// Converts an address text of the family AF_INET or AF_INET6; only the first 65 characters of
// text are used. A port after the address is accepted and ignored ("1.2.3.4:80", "[::1]:80").
// Success writes the 4 or 16 address bytes to out and returns 1; a text that is no address of
// that family, or another family, returns 0 and leaves out untouched.
int inet_pton2(int family, const char* text, void* out);
