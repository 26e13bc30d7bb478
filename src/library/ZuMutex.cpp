/*
 * Builds a re-entrant lock with time-out from a short-held std::mutex, a condition variable, an
 * owner id and a depth count. Waiting threads sleep on the condition until the depth is back to 0.
 * The state exists only between create and close; without it, enter fails and leave does nothing.
 */
#include "ZuMutex.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct ZuMutex::State {
    std::mutex lock;
    std::condition_variable released;
    std::thread::id owner;  // default id: nobody holds it
    unsigned long depth = 0;
};

ZuMutex::ZuMutex() = default;

ZuMutex::ZuMutex(bool) {}

ZuMutex::~ZuMutex() = default;

void ZuMutex::create(bool initialOwner)
{
    if (state != nullptr)
        return;
    state = std::make_unique<State>();
    if (initialOwner) {
        state->owner = std::this_thread::get_id();
        state->depth = 1;
    }
}

bool ZuMutex::enter(int ms)
{
    if (state == nullptr)
        return false;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(state->lock);
    // The owner passes at once, so entering twice gives depth 2 and needs two leaves.
    auto isFree = [&] { return state->depth == 0 || state->owner == self; };
    if (ms < 0)
        state->released.wait(guard, isFree);
    else if (!state->released.wait_for(guard, std::chrono::milliseconds(ms), isFree))
        return false;
    state->owner = self;
    ++state->depth;
    return true;
}

void ZuMutex::leave()
{
    if (state == nullptr)
        return;
    std::lock_guard<std::mutex> guard(state->lock);
    if (state->depth == 0 || state->owner != std::this_thread::get_id())
        return;
    // Waking one waiter is enough, since only one can become the owner.
    if (--state->depth == 0) {
        state->owner = std::thread::id();
        state->released.notify_one();
    }
}

void ZuMutex::close()
{
    state.reset();
}
