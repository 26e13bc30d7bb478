#pragma once
// Shared helpers of the access tests: crypt hashes made at test time by independent tools
// (OpenSSL's "passwd" command, Python's crypt module), and a guard that makes a folder the current
// directory for one test.

#include "common/TestProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace accesstest {

// Runs a program (searched in PATH) with an argument vector, no shell; its standard output
// without the final line end, or nullopt when it cannot start or does not exit with 0.
inline std::optional<std::string> runProgram(const std::vector<std::string>& args)
{
    std::optional<std::string> output = testsupport::runProgram(args);
    if (output && !output->empty() && output->back() == '\n')
        output->pop_back();
    return output;
}

// Python's crypt.crypt(password, setting) (the module exists up to Python 3.12).
inline std::optional<std::string> pythonCrypt(const std::string& password,
                                              const std::string& setting)
{
    auto out = runProgram({"python3", "-W", "ignore", "-c",
                           "import crypt, sys\n"
                           "r = crypt.crypt(sys.argv[1], sys.argv[2])\n"
                           "sys.exit(1) if not r else print(r)",
                           password, setting});
    if (!out || out->empty() || (*out)[0] == '*')
        return std::nullopt;
    return out;
}

// A SHA-512 crypt hash ("$6$salt$...") of password: OpenSSL first, Python as the fallback.
inline std::optional<std::string> sha512Hash(const std::string& password, const std::string& salt)
{
    auto out = runProgram({"openssl", "passwd", "-6", "-salt", salt, password});
    if (out && out->rfind("$6$", 0) == 0)
        return out;
    return pythonCrypt(password, "$6$" + salt + "$");
}

// A SHA-256 crypt hash ("$5$salt$...") of password.
inline std::optional<std::string> sha256Hash(const std::string& password, const std::string& salt)
{
    auto out = runProgram({"openssl", "passwd", "-5", "-salt", salt, password});
    if (out && out->rfind("$5$", 0) == 0)
        return out;
    return pythonCrypt(password, "$5$" + salt + "$");
}

// A traditional DES crypt hash (13 characters) of password with the two-character salt.
inline std::optional<std::string> desHash(const std::string& password, const std::string& salt)
{
    auto out = pythonCrypt(password, salt);
    if (out && out->size() == 13)
        return out;
    return std::nullopt;
}

// The least processor time the calling thread spent on one of tries runs of work. Processor time
// of the thread, not the clock on the wall: other processes on a busy machine cannot stretch it,
// so it compares the work two runs do.
inline std::chrono::nanoseconds leastThreadTime(int tries, const std::function<void()>& work)
{
    auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    auto least = std::chrono::nanoseconds::max();
    for (int i = 0; i < tries; ++i) {
        auto start = now();
        work();
        least = std::min(least, now() - start);
    }
    return least;
}

// Makes path the current directory until the guard goes.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::string& path) : saved(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~CurrentDirectory()
    {
        std::error_code ignored;
        std::filesystem::current_path(saved, ignored);
    }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::filesystem::path saved;
};

}  // namespace accesstest
