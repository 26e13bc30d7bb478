/*
 * Keeps tables of running waits, each with its start time and a callback that ends it. Entering a
 * wait also checks the table: while it holds more than the share, the oldest waits that have
 * outlasted GRACE are ended. The returned Held takes its entry out when destroyed, so the table
 * must outlive it.
 */
#include "ClientWaits.h"

#include <algorithm>
#include <vector>

ClientWaits::Held::~Held()
{
    table.leave(id);
}

ClientWaits& ClientWaits::scripts()
{
    static ClientWaits table;
    return table;
}

ClientWaits& ClientWaits::workers()
{
    static ClientWaits table;
    return table;
}

std::size_t ClientWaits::shareOf(int producers)
{
    // Half the producers, rounded down, but at least one: 5 gives 2, and 1 or 0 gives 1.
    return static_cast<std::size_t>(std::max(1, producers / 2));
}

std::unique_ptr<ClientWaits::Held> ClientWaits::enter(std::function<void()> end,
                                                      std::size_t share)
{
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        id = nextId++;
        waits.emplace(id, Wait{Clock::now(), std::move(end)});
    }
    std::unique_ptr<Held> held(new Held(*this, id));
    check(share);
    return held;
}

std::size_t ClientWaits::check(std::size_t share)
{
    std::vector<std::function<void()>> ending;
    {
        std::lock_guard<std::mutex> guard(lock);
        Clock::time_point old = Clock::now() - GRACE;
        // Ids grow with time: the oldest waits come first.
        for (auto it = waits.begin(); it != waits.end() && waits.size() > share;) {
            if (it->second.since > old)
                break;
            ending.push_back(std::move(it->second.end));
            it = waits.erase(it);
        }
    }
    // The callbacks run after the lock is released, so one may call back into this table without
    // deadlock.
    for (std::function<void()>& end : ending) {
        if (end)
            end();
    }
    return ending.size();
}

std::size_t ClientWaits::getWaiting() const
{
    std::lock_guard<std::mutex> guard(lock);
    return waits.size();
}

// Ended waits leave the table at once; the others only when their Held goes.
bool ClientWaits::isEnded(std::uint64_t id) const
{
    std::lock_guard<std::mutex> guard(lock);
    return waits.count(id) == 0;
}

void ClientWaits::leave(std::uint64_t id)
{
    std::lock_guard<std::mutex> guard(lock);
    // Does nothing when check() has already removed the entry.
    waits.erase(id);
}
