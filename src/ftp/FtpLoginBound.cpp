/*
 * Two passes over the waiting sessions find the one to give up: the first counts sessions per
 * address, the second keeps the best candidate so far.
 */
#include "ftp/FtpLoginBound.h"

#include <unordered_map>

int FtpLoginBound::chooseDisplaced(const std::vector<WaitingSession>& waiting, TimePoint now,
                                   std::chrono::milliseconds minAge)
{
    std::unordered_map<std::string, int> perAddress;
    for (const WaitingSession& session : waiting)
        ++perAddress[session.address];
    int chosen = -1;
    int chosenCount = 0;
    for (int i = 0; i < static_cast<int>(waiting.size()); ++i) {
        const WaitingSession& session = waiting[i];
        if (now - session.since < minAge)
            continue;
        int count = perAddress[session.address];
        // Sessions of A, B, B, all old enough: A is taken with count 1, the first B replaces it
        // with 2, the second B only if it was accepted earlier.
        if (chosen < 0 || count > chosenCount ||
            (count == chosenCount && session.since < waiting[chosen].since)) {
            chosen = i;
            chosenCount = count;
        }
    }
    return chosen;
}
