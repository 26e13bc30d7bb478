// The table of failed Basic logins by client address.

#include "LoginThrottle.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "runtime/CorvaneControl.h"

#include "ZuMutexLocker.h"
#include "ZuString.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

// Counts failed logins per client key and turns a run of them into timed refusals. The static
// isPaused and noteResult carry a request's client address to the one shared table: the first is
// asked before a password is checked, the second is told the outcome. The methods behind them
// reduce the address to its key before they take the lock, so parsing text holds up no other
// worker. No timer cleans up: stale entries go when their address logs in or fails again, or when
// a new key finds the table full.
LoginThrottle::LoginThrottle(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1))
{
}

LoginThrottle& LoginThrottle::instance()
{
    static LoginThrottle table;
    return table;
}

std::string LoginThrottle::keyOf(const char* address)
{
    if (address == nullptr || *address == '\0')
        return "";
    std::string text(address);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // A zone suffix must go before inet_pton, which rejects it; the whole text would then be the
    // key and the /64 grouping lost.
    std::size_t zone = text.find('%');
    if (zone != std::string::npos)
        text.resize(zone);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return text;
    char out[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4{};
        // The IPv4 address is the last 4 of the 16 bytes, already in the network order in_addr
        // expects.
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        return inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr ? std::string(out) : text;
    }
    // One subscriber holds a whole /64 and may use any address of it.
    std::memset(v6.s6_addr + 8, 0, 8);
    if (inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr)
        return text;
    return std::string(out) + "/64";
}

bool LoginThrottle::isPaused(const char* address, Clock::time_point now)
{
    std::string key = keyOf(address);
    if (key.empty())
        return false;
    ZuMutexLocker locker(lock);
    auto found = entries.find(key);
    return found != entries.end() && now < found->second.pausedUntil;
}

std::chrono::seconds LoginThrottle::recordFailure(const char* address, Clock::time_point now)
{
    std::string key = keyOf(address);
    if (key.empty())
        return std::chrono::seconds(0);
    ZuMutexLocker locker(lock);
    auto found = entries.find(key);
    if (found == entries.end()) {
        // Room is made before the insertion, so the new entry cannot be the victim.
        if (entries.size() >= capacity)
            makeRoom(now);
        found = entries.emplace(key, Entry()).first;
    } else if (expired(found->second, now)) {
        // This also clears lastPause, so the next pause is FIRST_PAUSE again.
        found->second = Entry();
    }
    Entry& entry = found->second;
    // Logins are refused unchecked while paused, so a failure then is no guess; it counts not.
    if (now < entry.pausedUntil)
        return std::chrono::seconds(0);
    // The window is fixed at its first failure: failures at 0 s and 59 s count together, one at 60
    // s starts again at 1.
    if (entry.failures == 0 || now - entry.windowStart >= WINDOW) {
        entry.failures = 0;
        entry.windowStart = now;
    }
    entry.lastActivity = now;
    if (++entry.failures < MAX_FAILURES)
        return std::chrono::seconds(0);
    std::chrono::seconds pause = FIRST_PAUSE;
    // Successive pauses last 60, 120, 240, 480 and then 900 seconds, as 960 is capped.
    if (entry.lastPause.count() != 0)
        pause = std::min<std::chrono::seconds>(entry.lastPause * 2, MAX_PAUSE);
    entry.failures = 0;
    entry.lastPause = pause;
    entry.pausedUntil = now + pause;
    // Set ahead to the pause's end, so the quiet time that leads to expiry starts only there.
    entry.lastActivity = entry.pausedUntil;
    return pause;
}

void LoginThrottle::recordSuccess(const char* address, Clock::time_point now)
{
    std::string key = keyOf(address);
    if (key.empty())
        return;
    ZuMutexLocker locker(lock);
    auto found = entries.find(key);
    if (found == entries.end())
        return;
    const Entry& entry = found->second;
    bool counting = entry.failures > 0 && now - entry.windowStart < WINDOW;
    // Erasing drops lastPause too. Three failures 20 s ago keep the entry; 61 s ago they do not.
    if (!counting && now >= entry.pausedUntil)
        entries.erase(found);
}

bool LoginThrottle::isPaused(const HTTPRequest& request)
{
    return instance().isPaused(request.remoteAddr);
}

void LoginThrottle::noteResult(const HTTPRequest& request, bool accepted)
{
    LoginThrottle& table = instance();
    if (accepted) {
        table.recordSuccess(request.remoteAddr);
        return;
    }
    std::chrono::seconds pause = table.recordFailure(request.remoteAddr);
    // Only the failure that starts a pause gets past here, which gives one log line per pause.
    if (pause.count() == 0 || request.control == nullptr)
        return;
    request.control->log(
        ZuFormattedString("Logins from %s refused for %lld seconds after %d failed logins",
                          static_cast<const char*>(request.remoteAddr),
                          static_cast<long long>(pause.count()), MAX_FAILURES),
        -1, request.httpIO != nullptr ? request.httpIO->getConnectionInfo() : nullptr);
}

std::size_t LoginThrottle::size()
{
    ZuMutexLocker locker(lock);
    return entries.size();
}

void LoginThrottle::clear()
{
    ZuMutexLocker locker(lock);
    entries.clear();
}

bool LoginThrottle::expired(const Entry& entry, Clock::time_point now) const
{
    return now >= entry.pausedUntil && now - entry.lastActivity >= MAX_PAUSE;
}

// Called with the lock held and the table full.
void LoginThrottle::makeRoom(Clock::time_point now)
{
    for (auto it = entries.begin(); it != entries.end();) {
        if (expired(it->second, now))
            it = entries.erase(it);
        else
            ++it;
    }
    if (entries.size() < capacity)
        return;
    // Paused addresses go last; among the others the one quiet for the longest time.
    auto victim = entries.begin();
    // begin() is valid, since the table still holds at least capacity entries and capacity is at
    // least 1. Between two paused entries, the one whose pause ends first goes.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        bool pausedIt = now < it->second.pausedUntil;
        bool pausedVictim = now < victim->second.pausedUntil;
        if (pausedIt != pausedVictim ? !pausedIt
                                     : it->second.lastActivity < victim->second.lastActivity)
            victim = it;
    }
    entries.erase(victim);
}
