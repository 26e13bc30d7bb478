#pragma once
// ClientWaits: the answers whose producer (a script's process, a worker) waits for its client to
// take what was sent, bounded to a share of the producers. A client that does not drain its
// answer would otherwise keep its producer from every other request for as long as it reads a
// byte now and then.
//
// Each wait is entered with a way to end its connection. Past the share, the wait that has lasted
// longest ends its connection (its producer then goes back): every wait is for the same amount of
// the answer to drain, so the longest is the slowest client. A wait younger than GRACE is never
// ended, so a client that reads at a normal rate, and only waits now and then for the moment its
// buffers take to drain, gets its answer whole. Waits are checked when one is entered and by
// check(), which the waiting side calls every GRACE while it waits.
//
// Thread-safe. The end functions are called without the table's lock; each is called at most once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class ClientWaits {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t GRACE_MS = 1000;
    static constexpr Clock::duration GRACE = std::chrono::milliseconds(GRACE_MS);

    // One wait, left when destroyed. Made by enter.
    class Held {
    public:
        ~Held();
        Held(const Held&) = delete;
        // The table ended this wait's connection.
        bool isEnded() const { return table.isEnded(id); }
        Held& operator=(const Held&) = delete;

    private:
        friend class ClientWaits;
        Held(ClientWaits& table, std::uint64_t id) : table(table), id(id) {}
        ClientWaits& table;
        const std::uint64_t id;
    };

    // The producers' table of the PHP pool's FastCGI exchanges on the event loops, and the
    // workers'.
    static ClientWaits& scripts();
    static ClientWaits& workers();

    ClientWaits() = default;
    ClientWaits(const ClientWaits&) = delete;
    ClientWaits& operator=(const ClientWaits&) = delete;

    // The share of producers that may wait: half of them, at least one.
    static std::size_t shareOf(int producers);

    // A wait begins now; end (thread-safe, may outlive the wait) ends its connection. Then the
    // table is checked against share.
    std::unique_ptr<Held> enter(std::function<void()> end, std::size_t share);
    // Ends the longest waits older than GRACE while more than share wait (ended ones no longer
    // count). Returns how many were ended.
    std::size_t check(std::size_t share);
    // Waits not ended.
    std::size_t getWaiting() const;

private:
    struct Wait {
        Clock::time_point since;
        std::function<void()> end;
    };

    void leave(std::uint64_t id);
    bool isEnded(std::uint64_t id) const;

    mutable std::mutex lock;
    std::map<std::uint64_t, Wait> waits;  // by id: the oldest first
    std::uint64_t nextId = 1;
};
