#include "HandOffQueue.h"

#include "UniversalServer.h"

HandOffQueue& HandOffQueue::instance()
{
    static HandOffQueue queue;
    return queue;
}

void HandOffQueue::push(UniversalServer* listener, const UniversalSocket& client)
{
    entries.push_back(Entry{listener, client});
    count = entries.size();
}

bool HandOffQueue::take(UniversalWorker* worker, std::atomic<bool>& busy, bool finishing,
                        UniversalSocket& client, UniversalServer*& listener)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!finishing && busy)
        return false;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        int index = it->listener->indexOf(worker);
        if (index < 0)
            continue;
        client = it->client;
        client.setConnectionNumber(index + 1);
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
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->listener == listener) {
            it->client.closeConnection(true);
            it = entries.erase(it);
            count = entries.size();
        } else {
            ++it;
        }
    }
}
