#pragma once
// HandOffQueue: the handed-off requests that wait for a worker of the pool, oldest first.
// Listeners give a request to an idle worker (round-robin) and queue it only when every worker is
// busy; a worker that finishes takes the oldest queued request of a listener it serves before it
// goes idle. Both steps run under the queue's one lock, so a request is never queued while a
// worker goes idle unseen, and nobody sleeps and polls.
//
// One queue per process (every listener shares the one worker pool). Thread-safe.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

class UniversalServer;
class UniversalWorker;
class WorkerTask;

class HandOffQueue {
public:
    // The process's queue.
    static HandOffQueue& instance();

    // The lock listeners hold while they look for an idle worker and queue.
    std::mutex& getLock() { return lock; }
    // Under getLock(): queued requests.
    std::size_t size() const { return entries.size(); }
    // Nothing is queued (read without the lock: a hint).
    bool looksEmpty() const { return count.load(std::memory_order_relaxed) == 0; }
    // Under getLock(): appends task of listener.
    void push(UniversalServer* listener, std::shared_ptr<WorkerTask> task);

    // For worker: takes the oldest request queued by a listener whose worker table holds worker
    // (true: task and listener are set, busy is set). finishing: the worker just ended a
    // request; with nothing queued for it, busy is cleared under the lock, so no listener queues
    // a request past it unseen. Not finishing (an idle worker looks): nothing when busy is set
    // already (a hand-off is on its way).
    bool take(UniversalWorker* worker, std::atomic<bool>& busy, bool finishing,
              std::shared_ptr<WorkerTask>& task, UniversalServer*& listener);
    // Cancels and drops every request listener queued (the listener stops).
    void dropAll(UniversalServer* listener);

private:
    struct Entry {
        UniversalServer* listener;
        std::shared_ptr<WorkerTask> task;
    };

    std::mutex lock;
    std::deque<Entry> entries;
    std::atomic<std::size_t> count{0};
};
