#pragma once
// SpoolBudget: the disk that answers waiting for slow clients may take in the spool (see
// OutputBuffer), for all connections together and for the connections of one client address.
//
// The total is the configured bound, and never more than half of what the spool's file system
// has free (the spool's own bytes counted as free), measured at the first use and again every
// MEASURE_EVERY while answers are spooled: the disk keeps room for request bodies, logs and the
// rest of the system however many clients read slowly. One address gets the configured part, or
// ADDRESS_SHARE-th of the total. An answer past its part waits in memory (its writer waits for
// its client) instead of taking more disk.
//
// Thread-safe. Never calls out while it holds its lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class SpoolBudget {
public:
    // Bytes free where the spool lives; -1 when unknown (then only a configured total bounds).
    using FreeSpace = std::function<std::int64_t()>;
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration MEASURE_EVERY = std::chrono::seconds(5);
    // One address's part of the total when none is configured: an eighth.
    static constexpr std::uint64_t ADDRESS_SHARE = 8;

    // The program's budget, over the system's temporary folder (RequestBody::temporaryFolder).
    static SpoolBudget& instance();

    explicit SpoolBudget(FreeSpace freeSpace);
    SpoolBudget(const SpoolBudget&) = delete;
    SpoolBudget& operator=(const SpoolBudget&) = delete;

    // total: bytes all spooled answers may take together (0: half the free space);
    // perAddress: bytes of one client address (0: ADDRESS_SHARE-th of the total). Measures the
    // free space anew.
    void configure(std::uint64_t total, std::uint64_t perAddress);
    // Takes up to bytes for a spool file of address, as many as fit both the total and the
    // address's part; returns how many (0: none fit).
    std::uint64_t take(const std::string& address, std::uint64_t bytes);
    // Gives back bytes taken for address (its spool file was closed).
    void give(const std::string& address, std::uint64_t bytes);
    // A byte more for address would fit.
    bool hasRoom(const std::string& address);
    // Measures the free space now (take does so every MEASURE_EVERY).
    void measure();

    // Bytes taken in all, and by address.
    std::uint64_t getUsed() const;
    std::uint64_t getUsedBy(const std::string& address) const;
    // The bounds as they stand.
    std::uint64_t getLimit() const;
    std::uint64_t getAddressLimit() const;

private:
    std::uint64_t roomLocked(const std::string& address);
    void measureLocked();
    std::uint64_t addressLimitLocked() const;

    FreeSpace freeSpace;
    mutable std::mutex lock;
    std::uint64_t configuredTotal = 0;
    std::uint64_t configuredPerAddress = 0;
    std::uint64_t limit = 0;
    std::uint64_t used = 0;
    std::unordered_map<std::string, std::uint64_t> byAddress;
    Clock::time_point measuredAt{};
    bool measured = false;
};
