#pragma once
// LoginThrottle: slows down password guessing over HTTP Basic logins (virtual directories,
// .htaccess and WebDAV share one table). An address that fails MAX_FAILURES logins within
// WINDOW is paused: its logins are refused at once, without a password check, for FIRST_PAUSE,
// and for twice as long at each further pause, up to MAX_PAUSE. A refused login never waits, so
// no worker is held by a guesser.
//
// A success forgets the address, unless it failed within the current window: then the failures
// stay counted, so that logging into an account of one's own between guesses does not clear
// them. An address that stays quiet for MAX_PAUSE after its last failure or pause is forgotten
// as well (its next pause starts short again).
//
// Addresses are the client address texts of the connections. IPv6 addresses count by their /64
// network, the block one subscriber gets; an IPv4 address written as IPv6 ("::ffff:a.b.c.d")
// counts as that IPv4 address. An empty address (no client address known) is never paused.
//
// The table holds at most its capacity of addresses: when it is full, addresses that are neither
// paused nor counting are dropped first, then the one whose last failure is oldest.
//
// Thread-safe: every operation takes the table's lock for a few map operations.

#include "ZuCriticalSection.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

class HTTPRequest;

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int MAX_FAILURES = 10;
    static constexpr std::chrono::seconds WINDOW{60};
    static constexpr std::chrono::seconds FIRST_PAUSE{60};
    static constexpr std::chrono::seconds MAX_PAUSE{900};
    static constexpr std::size_t DEFAULT_CAPACITY = 16384;

    // An empty table for at most capacity addresses (at least 1).
    explicit LoginThrottle(std::size_t capacity = DEFAULT_CAPACITY);
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // The one table of the process, which every login of the server uses.
    static LoginThrottle& instance();

    // True when logins from address are paused at now: refuse them without checking.
    bool isPaused(const char* address, Clock::time_point now = Clock::now());
    // Counts a failed login of address at now. Returns the length of the pause this failure
    // started (0 when it started none), for a log line.
    std::chrono::seconds recordFailure(const char* address, Clock::time_point now = Clock::now());
    // An accepted login of address at now (see the class comment).
    void recordSuccess(const char* address, Clock::time_point now = Clock::now());

    // The steps of one request's login on the process's table: true when the request's client
    // is paused; noteResult counts a checked login and logs, as an error of the request's
    // connection, the start of a pause.
    static bool isPaused(const HTTPRequest& request);
    static void noteResult(const HTTPRequest& request, bool accepted);

    // Addresses in the table.
    std::size_t size();
    // Forgets every address.
    void clear();

    // The key under which address counts (see the class comment); "" for an empty address.
    static std::string keyOf(const char* address);

private:
    struct Entry {
        int failures = 0;                  // in the window that started at windowStart
        Clock::time_point windowStart;
        Clock::time_point pausedUntil;     // the end of the last pause (epoch: none yet)
        std::chrono::seconds lastPause{0};  // its length; the next one is twice as long
        Clock::time_point lastActivity;    // the last failure or the end of the last pause
    };

    bool expired(const Entry& entry, Clock::time_point now) const;
    void makeRoom(Clock::time_point now);

    ZuCriticalSection lock;
    std::unordered_map<std::string, Entry> entries;
    std::size_t capacity;
};
