#include "ftp/FtpLoginBound.h"

#include <map>

int FtpLoginBound::chooseDisplaced(const std::vector<WaitingSession>& waiting)
{
    std::map<std::string, int> perAddress;
    for (const WaitingSession& session : waiting)
        ++perAddress[session.address];
    int chosen = -1;
    for (int i = 0; i < static_cast<int>(waiting.size()); ++i) {
        const WaitingSession& candidate = waiting[i];
        if (!candidate.displaceable)
            continue;
        if (chosen < 0) {
            chosen = i;
            continue;
        }
        int count = perAddress[candidate.address];
        int chosenCount = perAddress[waiting[chosen].address];
        if (count > chosenCount || (count == chosenCount && candidate.since < waiting[chosen].since))
            chosen = i;
    }
    return chosen;
}
