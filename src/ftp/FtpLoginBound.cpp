#include "ftp/FtpLoginBound.h"

#include <map>
#include <tuple>

int FtpLoginBound::chooseDisplaced(const std::vector<WaitingSession>& waiting)
{
    std::map<std::string, int> perAddress;
    for (const WaitingSession& session : waiting)
        ++perAddress[session.address];
    // The smallest rank gives way: silent before speaking, an address that ended sessions before
    // their login lately, the busiest address, the longest quiet.
    auto rank = [&perAddress](const WaitingSession& session) {
        bool speaking = session.lastCommand.has_value();
        return std::make_tuple(speaking, !session.addressEndedLately, -perAddress[session.address],
                               speaking ? *session.lastCommand : session.since);
    };
    int chosen = -1;
    for (int i = 0; i < static_cast<int>(waiting.size()); ++i) {
        if (!waiting[i].displaceable)
            continue;
        if (chosen < 0 || rank(waiting[i]) < rank(waiting[chosen]))
            chosen = i;
    }
    return chosen;
}
