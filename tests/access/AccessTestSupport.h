#pragma once
// Shared helpers of the access tests: crypt hashes made at test time by independent tools
// (OpenSSL's "passwd" command, Python's crypt module), and a guard that makes a folder the current
// directory for one test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace accesstest {

// Runs a program (searched in PATH) with an argument vector, no shell; its standard output
// without the final line end, or nullopt when it cannot start or does not exit with 0.
inline std::optional<std::string> runProgram(const std::vector<std::string>& args)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string output;
    char chunk[4096];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], chunk, sizeof chunk)) > 0)
        output.append(chunk, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)
        || WEXITSTATUS(status) != 0)
        return std::nullopt;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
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
