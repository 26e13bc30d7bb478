/*
 * Posts password checks for many sessions to two threads and verifies that each outcome returns
 * under the session number it was posted with. The callback only counts a wake and signals the
 * test's thread, which then fetches the finished results with take() until all have come. The
 * results are compared with the table only after that, since they may arrive in any order.
 */
#include "ftp/FtpLoginChecks.h"

#include "access/PasswordCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace {

FtpProtocol::LoginCandidate known(const ZuString& hash, const char* home)
{
    FtpProtocol::LoginCandidate candidate;
    candidate.known = true;
    candidate.hash = hash;
    candidate.home = home;
    return candidate;
}

FtpProtocol::LoginCandidate unknown(bool anonymous)
{
    FtpProtocol::LoginCandidate candidate;
    candidate.anonymous = anonymous;
    return candidate;
}

}  // namespace

// The checks of many sessions at once come back, each to its own session, with the outcome of
// its own password, from several threads.
TEST(FtpLoginChecksTest, EverySessionGetsTheOutcomeOfItsOwnCheck)
{
    ZuString hash;
    ASSERT_TRUE(cryptSHA512("right", "$6$unitsalt$", hash));
    struct Case {
        const char* name;
        FtpProtocol::LoginCandidate candidate;
        const char* password;
        FtpProtocol::Login expected;
    };
    // The unknown name is given the password that fits the known hash, so it must fail for want of
    // a user and not for a wrong password.
    const std::vector<Case> cases = {
        {"a user with the right password", known(hash, "/home/bob"), "right",
         FtpProtocol::Login::USER},
        {"a user with a wrong password", known(hash, "/home/bob"), "wrong",
         FtpProtocol::Login::FAILED},
        {"an empty password", known(hash, "/home/bob"), "", FtpProtocol::Login::FAILED},
        {"an anonymous name, whatever the password", unknown(true), "guest@",
         FtpProtocol::Login::ANONYMOUS},
        {"an unknown name", unknown(false), "right", FtpProtocol::Login::FAILED},
    };
    // These three are declared before the checks object because its callback refers to them:
    // locals are destroyed in reverse order, so they outlive it.
    std::mutex lock;
    std::condition_variable woken;
    int wakes = 0;
    FtpLoginChecks checks([&] {
        std::lock_guard<std::mutex> guard(lock);
        ++wakes;
        woken.notify_all();
    });
    checks.start(2);
    constexpr int ROUNDS = 4;
    // Session numbers are round * 100 + i, unique while there are fewer than 100 cases: round 2,
    // case 3 is session 203.
    for (int round = 0; round < ROUNDS; ++round)
        for (std::uint64_t i = 0; i < cases.size(); ++i)
            checks.post({round * 100 + i, cases[i].candidate, cases[i].password});

    std::map<std::uint64_t, FtpLoginChecks::Result> results;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (results.size() < ROUNDS * cases.size()) {
        {
            std::unique_lock<std::mutex> guard(lock);
            ASSERT_TRUE(woken.wait_until(guard, deadline, [&] { return wakes > 0; }))
                << results.size() << " results came";
            // Reset before take(), not after: a result finished in between then leaves a new wake
            // behind, and the next wait doesn't miss it.
            wakes = 0;
        }
        // One wake may stand for several results, so the whole batch is stored. A session
        // delivered twice makes emplace return false and fails the test.
        for (const FtpLoginChecks::Result& result : checks.take())
            EXPECT_TRUE(results.emplace(result.session, result).second) << result.session;
    }
    for (int round = 0; round < ROUNDS; ++round) {
        for (std::uint64_t i = 0; i < cases.size(); ++i) {
            const FtpLoginChecks::Result& result = results.at(round * 100 + i);
            EXPECT_EQ(result.login, cases[i].expected) << cases[i].name;
            EXPECT_EQ(std::string(result.home), std::string(cases[i].candidate.home))
                << cases[i].name;
        }
    }
    EXPECT_TRUE(checks.take().empty());
}
