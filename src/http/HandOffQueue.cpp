/*
 * Keeps the waiting requests of all listeners in one list and matches them to workers. push
 * appends under a lock the caller already holds, while take and dropAll lock for themselves. Each
 * change of the list also updates count, which looksEmpty reads without the lock.
 */
#include "HandOffQueue.h"

#include "ConnectionHandler.h"
#include "UniversalServer.h"

#include <utility>
#include <vector>

HandOffQueue& HandOffQueue::instance()
{
    static HandOffQueue queue;
    return queue;
}

void HandOffQueue::push(UniversalServer* listener, std::shared_ptr<WorkerTask> task)
{
    // Locking here would deadlock: the caller holds the same non-recursive mutex.
    entries.push_back(Entry{listener, std::move(task)});
    count = entries.size();
}

bool HandOffQueue::take(UniversalWorker* worker, std::atomic<bool>& busy, bool finishing,
                        std::shared_ptr<WorkerTask>& task, UniversalServer*& listener)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!finishing && busy)
        return false;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        // A request whose listener does not serve this worker keeps its place for another one.
        if (it->listener->indexOf(worker) < 0)
            continue;
        task = std::move(it->task);
        listener = it->listener;
        entries.erase(it);
        count = entries.size();
        busy = true;
        return true;
    }
    if (finishing)
        busy = false;
    return false;
}

void HandOffQueue::dropAll(UniversalServer* listener)
{
    std::vector<std::shared_ptr<WorkerTask>> dropped;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->listener == listener) {
                dropped.push_back(std::move(it->task));
                it = entries.erase(it);
                count = entries.size();
            } else {
                ++it;
            }
        }
    }
    // The tasks are cancelled after the lock is released, so cancel may take other locks or use
    // the queue.
    for (auto& task : dropped)
        task->cancel();
}
