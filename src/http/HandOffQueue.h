#pragma once
// HandOffQueue: the connections whose header block is complete and that wait for a worker of the
// pool, oldest first. Listeners hand a ready connection to an idle worker (round-robin) and queue
// it only when every worker is busy; a worker that finishes takes the oldest queued connection of
// a listener it serves before it goes idle. Both steps run under the queue's one lock, so a
// connection is never queued while a worker goes idle unseen, and nobody sleeps and polls.
//
// One queue per process (every listener shares the one worker pool). Thread-safe.

#include "UniversalSocket.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>

class UniversalServer;
class UniversalWorker;

class HandOffQueue {
public:
    // The process's queue.
    static HandOffQueue& instance();

    // The lock listeners hold while they look for an idle worker and queue.
    std::mutex& getLock() { return lock; }
    // Under getLock(): queued connections.
    std::size_t size() const { return entries.size(); }
    // Nothing is queued (read without the lock: a hint).
    bool looksEmpty() const { return count.load(std::memory_order_relaxed) == 0; }
    // Under getLock(): appends client of listener (a copy; the caller lets its own go).
    void push(UniversalServer* listener, const UniversalSocket& client);

    // For worker: takes the oldest connection queued by a listener whose worker table holds
    // worker (true: client and listener are set, client carries its connection number, busy is
    // set). finishing: the worker just ended a connection; with nothing queued for it, busy is
    // cleared under the lock, so no listener queues a connection past it unseen. Not finishing
    // (an idle worker looks): nothing when busy is set already (a hand-off is on its way).
    bool take(UniversalWorker* worker, std::atomic<bool>& busy, bool finishing,
              UniversalSocket& client, UniversalServer*& listener);
    // Closes and drops every connection listener queued (the listener stops).
    void dropAll(UniversalServer* listener);

private:
    struct Entry {
        UniversalServer* listener;
        UniversalSocket client;
    };

    std::mutex lock;
    std::deque<Entry> entries;
    std::atomic<std::size_t> count{0};
};
