// Fuzz target: crontab lines (ZuCronjob::parseLine) and the decision which pass runs an entry.
//
// Input: one line of cfg/crontab.txt. The invariants: a line is an entry, skipped, or invalid,
// never two of these; an entry has a command and no step of 0; an invalid line was not taken.

#include "FuzzSupport.h"

#include "cron/ZuCronjob.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    ZuCronjob::Crontab entry;
    bool invalid = false;
    const bool taken = ZuCronjob::parseLine(ZuString(text.data(), text.size()), entry, invalid);
    fuzz::require(!(taken && invalid), "an invalid line was taken", text);
    if (!taken)
        return 0;
    fuzz::require(entry.command.length() > 0, "an entry without a command", text);
    fuzz::require(!(entry.minuteStep && entry.minute == 0) && !(entry.hourStep && entry.hour == 0) &&
                      !(entry.dayStep && entry.day == 0) && !(entry.monthStep && entry.month == 0),
                  "a step of 0", text);
    const int passes[] = {ZuCronjob::PASS_REGULAR, ZuCronjob::EVENT_STARTUP,
                          ZuCronjob::EVENT_SHUTDOWN, ZuCronjob::EVENT_START, ZuCronjob::EVENT_STOP};
    for (int pass : passes) {
        for (int minute = 0; minute < 60; minute += 7)
            ZuCronjob::isDue(entry, pass, minute, minute % 24, minute % 31 + 1, minute % 12 + 1,
                             minute % 7);
    }
    return 0;
}
