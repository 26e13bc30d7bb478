#pragma once
// FtpLoginBound: which FTP session gives way when the sessions that wait for their login fill
// their bound. Connections that never log in would otherwise keep every new client out until
// their login time ends (and reconnect to do so again); instead each newcomer displaces one of
// them, so a user who logs in at once always gets a session.

#include <chrono>
#include <string>
#include <vector>

class FtpLoginBound {
public:
    // One session that waits for its login.
    struct WaitingSession {
        std::string address;                          // the client address (addressKey)
        std::chrono::steady_clock::time_point since;  // when it was handed to its worker
        bool displaceable;                            // false while its PASS is being checked
    };

    // The index in waiting of the session to displace, -1 when none may be. The sessions of the
    // address with the most waiting sessions (all counted) go first, so that one client's
    // connections displace each other before anyone else's; among equal addresses the one whose
    // displaceable session has waited longest, and from that address its session that has
    // waited longest. A session whose PASS is being checked is never chosen. Pure function.
    static int chooseDisplaced(const std::vector<WaitingSession>& waiting);
};
