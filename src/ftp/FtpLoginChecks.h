#pragma once
// FtpLoginChecks: the password checks of the FTP reception, on threads of their own. A check
// costs milliseconds of CPU (SHA-512 crypt), so the reception's event loop never runs one: it
// posts the check here and goes on greeting and reading other sessions; the result comes back
// through take(), announced by the wake-up given at construction. A session has at most one
// check on its way, so the queue never holds more than the sessions that wait.

#include "ftp/FtpProtocol.h"

#include "ZuString.h"
#include "ZuThread.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class FtpLoginChecks {
public:
    struct Request {
        std::uint64_t session = 0;
        FtpProtocol::LoginCandidate candidate;
        ZuString password;
    };
    struct Result {
        std::uint64_t session = 0;
        FtpProtocol::Login login = FtpProtocol::Login::FAILED;
        ZuString home;  // the candidate's
    };

    // onResult is called on a checking thread after each result (it wakes the reception).
    explicit FtpLoginChecks(std::function<void()> onResult);
    // Stops the threads (joined for a second each).
    ~FtpLoginChecks();
    FtpLoginChecks(const FtpLoginChecks&) = delete;
    FtpLoginChecks& operator=(const FtpLoginChecks&) = delete;

    // Starts threads checking threads (once).
    void start(int threads);
    // Queues a check. Thread-safe.
    void post(Request request);
    // The results that came since the last call. Thread-safe.
    std::vector<Result> take();

private:
    class Checker : public ZuRunable {
    public:
        explicit Checker(FtpLoginChecks& owner) : owner(owner) {}
        ~Checker() override;
        void start();
        bool join(ZuULong ms) { return thread.join(ms); }
        void run() override { owner.work(); }

    private:
        FtpLoginChecks& owner;
    };

    void work();

    std::function<void()> onResult;
    std::mutex lock;
    std::condition_variable posted;
    std::deque<Request> requests;
    std::vector<Result> results;
    bool stopping = false;
    std::vector<std::unique_ptr<Checker>> checkers;
};
