#pragma once
// FtpLoginBound: which FTP session gives way when the sessions that wait for their login fill
// their bound. Waiting costs the server little (the reception holds them on its event loop, not
// a worker), so the bound is large; only a flood that fills it makes a newcomer displace one.

#include <chrono>
#include <string>
#include <vector>

class FtpLoginBound {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // One session that waits for its login.
    struct WaitingSession {
        std::string address;  // the client address (ZuFTPServerWorker::addressKey)
        TimePoint since;      // when it was accepted
    };

    // The index in waiting of the session to displace at now, -1 when none may be. A session
    // younger than minAge is never chosen: a person reads the greeting and types a name and a
    // password, and however fast and from however many addresses connections come, they cannot
    // push out a session within that time (newcomers are refused instead). Among the older ones
    // the sessions of the address with the most waiting sessions (all counted) go first, so that
    // one client's connections displace each other before anyone else's; among equal addresses
    // the one accepted first. What a session has sent does not count: a flood that sends USER at
    // once is no more a user than one that stays silent. Pure function.
    static int chooseDisplaced(const std::vector<WaitingSession>& waiting, TimePoint now,
                               std::chrono::milliseconds minAge);
};
