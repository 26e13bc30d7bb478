/*
 * Requests pass from post() through a queue to the checking threads, and their results gather in a
 * list until take() empties it. One mutex guards both containers and the stop flag. It is not held
 * during the hash check or the callback, so post() and take() do not wait for a hash.
 */
#include "ftp/FtpLoginChecks.h"

#include <utility>

namespace {

constexpr ZuULong JOIN_MS = 1000;

}  // namespace

FtpLoginChecks::Checker::~Checker() = default;

void FtpLoginChecks::Checker::start()
{
    thread.start(this);
}

FtpLoginChecks::FtpLoginChecks(std::function<void()> onResult) : onResult(std::move(onResult)) {}

FtpLoginChecks::~FtpLoginChecks()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock, so that a thread between testing its wait condition and falling
        // asleep cannot miss the notification.
        stopping = true;
    }
    posted.notify_all();
    for (auto& checker : checkers) {
        // A check takes milliseconds; a thread that does not end in time is given up with its
        // object, never destroyed under it.
        if (!checker->join(JOIN_MS))
            (void)checker.release();
    }
}

void FtpLoginChecks::start(int threads)
{
    if (!checkers.empty())
        return;
    for (int i = 0; i < threads; ++i) {
        checkers.push_back(std::make_unique<Checker>(*this));
        checkers.back()->start();
    }
}

void FtpLoginChecks::post(Request request)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(std::move(request));
    }
    posted.notify_one();
}

std::vector<FtpLoginChecks::Result> FtpLoginChecks::take()
{
    std::vector<Result> taken;
    std::lock_guard<std::mutex> guard(lock);
    // The swap leaves results empty, so each result is handed out once.
    taken.swap(results);
    return taken;
}

void FtpLoginChecks::work()
{
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> guard(lock);
            posted.wait(guard, [this] { return stopping || !requests.empty(); });
            // Stopping goes before queued work: requests still in the queue are dropped without a
            // result.
            if (stopping)
                return;
            request = std::move(requests.front());
            requests.pop_front();
        }
        Result result{request.session, FtpProtocol::checkLogin(request.candidate, request.password),
                      request.candidate.home};
        {
            std::lock_guard<std::mutex> guard(lock);
            results.push_back(std::move(result));
        }
        // Called once the result is stored and the lock released, so a receiver that calls take()
        // at once finds it.
        onResult();
    }
}
