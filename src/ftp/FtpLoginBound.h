#pragma once
// FtpLoginBound: which FTP session gives way when the sessions that wait for their login fill
// their bound. Connections that never log in would otherwise keep every new client out until
// their login time ends (and reconnect to do so again); instead each newcomer displaces one of
// them, so a user who logs in at once always gets a session.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class FtpLoginBound {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // One session that waits for its login.
    struct WaitingSession {
        std::string address;                  // the client address (addressKey)
        TimePoint since;                      // when it was handed to its worker
        bool displaceable;                    // false while its PASS is being checked
        std::optional<TimePoint> lastCommand; // when it sent its last command; none: silent
        bool addressEndedLately = false;      // a session of its address ended before its login
                                              // lately (displaced or out of time)
    };

    // The index in waiting of the session to displace, -1 when none may be. Sessions that have
    // sent no command since their greeting go first: a client that speaks the protocol (a USER
    // on its way to its PASS) keeps its place while connections that only wait exist, however
    // many of them come from however many addresses. Among those alike, the sessions of
    // addresses whose sessions ended before their login lately go first: a flood from many
    // addresses turns the bound over faster than a user's client answers its greeting, and
    // those addresses are the flood's, while a user's is not. Then the sessions of the address
    // with the most waiting sessions (all counted), so that one client's connections displace
    // each other before anyone else's; among equal addresses the one that has been quiet
    // longest (a silent session since its hand-over, a speaking one since its last command). A
    // session whose PASS is being checked is never chosen. Pure function.
    static int chooseDisplaced(const std::vector<WaitingSession>& waiting);
};
