/*
 * Counts spool bytes in total and per client address against limits derived from configuration and
 * free disk space. Writers take bytes before spooling and give them back later; a grant may be
 * smaller than the request. The total and the per-address map change together under one mutex, and
 * methods ending in Locked expect it to be held.
 */
#include "SpoolBudget.h"

#include "RequestBody.h"

#include "OsFile.h"

#include <algorithm>
#include <limits>

namespace {

constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();

}  // namespace

SpoolBudget& SpoolBudget::instance()
{
    static SpoolBudget budget([] {
        return os::freeSpace(RequestBody::temporaryFolder().c_str());
    });
    return budget;
}

SpoolBudget::SpoolBudget(FreeSpace freeSpace) : freeSpace(std::move(freeSpace))
{
}

void SpoolBudget::configure(std::uint64_t total, std::uint64_t perAddress)
{
    std::lock_guard<std::mutex> guard(lock);
    configuredTotal = total;
    configuredPerAddress = perAddress;
    measureLocked();
}

std::uint64_t SpoolBudget::take(const std::string& address, std::uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    std::uint64_t taken = std::min(bytes, roomLocked(address));
    if (taken > 0) {
        used += taken;
        byAddress[address] += taken;
    }
    return taken;
}

void SpoolBudget::give(const std::string& address, std::uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = byAddress.find(address);
    if (it == byAddress.end())
        return;
    // Capped at what the address holds, so returning too much cannot wrap the unsigned counters.
    std::uint64_t given = std::min(bytes, it->second);
    it->second -= given;
    used -= std::min(used, given);
    // Dropping empty entries limits the map to addresses that hold bytes now.
    if (it->second == 0)
        byAddress.erase(it);
}

bool SpoolBudget::hasRoom(const std::string& address)
{
    std::lock_guard<std::mutex> guard(lock);
    return roomLocked(address) > 0;
}

void SpoolBudget::measure()
{
    std::lock_guard<std::mutex> guard(lock);
    measureLocked();
}

// The bytes address may still take. The free space is looked at again once it is MEASURE_EVERY
// old: the disk may fill or empty by other means meanwhile.
std::uint64_t SpoolBudget::roomLocked(const std::string& address)
{
    if (!measured || Clock::now() - measuredAt >= MEASURE_EVERY)
        measureLocked();
    auto it = byAddress.find(address);
    std::uint64_t mine = it == byAddress.end() ? 0 : it->second;
    std::uint64_t part = addressLimitLocked();
    // A new measurement can push limit below used; the test then yields 0 instead of a wrapped
    // huge number.
    std::uint64_t all = used < limit ? limit - used : 0;
    // With limit 800, used 750, part 100 and mine 40, the total leaves 50 and the address 60, so
    // 50 fit.
    return std::min(all, mine < part ? part - mine : 0);
}

void SpoolBudget::measureLocked()
{
    measured = true;
    measuredAt = Clock::now();
    std::uint64_t bound = configuredTotal > 0 ? configuredTotal : UNBOUNDED;
    std::int64_t free = freeSpace ? freeSpace() : -1;
    // Adding used back stops the spool's own files from shrinking the limit: 600 free and 200 used
    // give 400, not 300.
    if (free >= 0)
        bound = std::min(bound, (static_cast<std::uint64_t>(free) + used) / 2);
    limit = bound;
}

std::uint64_t SpoolBudget::addressLimitLocked() const
{
    if (configuredPerAddress > 0)
        return std::min(configuredPerAddress, limit);
    // An unbounded total stays unbounded per address instead of being divided.
    return limit == UNBOUNDED ? UNBOUNDED : limit / ADDRESS_SHARE;
}

std::uint64_t SpoolBudget::getUsed() const
{
    std::lock_guard<std::mutex> guard(lock);
    return used;
}

std::uint64_t SpoolBudget::getUsedBy(const std::string& address) const
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = byAddress.find(address);
    return it == byAddress.end() ? 0 : it->second;
}

// Does not measure, so it returns 0 until configure, measure, take or hasRoom has run.
std::uint64_t SpoolBudget::getLimit() const
{
    std::lock_guard<std::mutex> guard(lock);
    return limit;
}

std::uint64_t SpoolBudget::getAddressLimit() const
{
    std::lock_guard<std::mutex> guard(lock);
    return addressLimitLocked();
}
