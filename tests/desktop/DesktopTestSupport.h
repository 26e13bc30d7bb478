#pragma once
// Helpers of the desktop tests: a headless window layer, a temporary program folder (also the
// autostart folder), free loopback ports and a plain HTTP probe.

#include "gui/GuiTestSupport.h"

#include "desktop/DlgMain.h"
#include "desktop/DlgPassword.h"
#include "runtime/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace desktoptest {

inline void startHeadless()
{
    static bool registered = [] {
        guitest::startHeadless();
        DlgMain::registerTemplates();
        DlgPassword::registerTemplates();
        return true;
    }();
    (void)registered;
}

// A loopback port nobody uses right now, below the range the kernel hands to outgoing
// connections (so no client of a test running beside takes it before the server binds it), and
// reserved against the other test processes of the run by a lock file held while this process
// runs (the end-to-end tests lock the same files).
inline unsigned freePort()
{
    unsigned low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
        range >> low;
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path locks = std::filesystem::path(tmp != nullptr && *tmp != 0 ? tmp : "/tmp")
                                  / "corvane-test-ports";
    std::error_code ignored;
    std::filesystem::create_directories(locks, ignored);
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 500; ++attempt) {
        unsigned port = 0;
        if (low > 11000) {
            port = std::uniform_int_distribution<unsigned>(10000, low - 1)(random);
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        if (!bound)
            continue;
        port = ntohs(address.sin_port);
        std::string lockName = (locks / std::to_string(port)).string();
        int lock = open(lockName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0)
            return port;  // the lock stays held until the process ends
        if (lock >= 0)
            close(lock);
    }
    ADD_FAILURE() << "no free loopback port found";
    return 0;
}

// The response of "GET path" on 127.0.0.1:port, or empty when nothing answers.
inline std::string httpGet(unsigned port, const char* path)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = std::string("GET ") + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            response.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return response;
}

// A program folder (the current directory during the test) whose autostart folder is its own.
class ProgramFolder : public ProgramFolderTest {
protected:
    void SetUp() override
    {
        startHeadless();
        ProgramFolderTest::SetUp();
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    }
    void TearDown() override
    {
        // An exit of the main window refuses every later pass-phrase question of the process.
        DlgPassword::resumeQuestions();
        ProgramFolderTest::TearDown();
        unsetenv("XDG_CONFIG_HOME");
    }
    DlgMain::Setup setup(const std::string& commandLine = "") const
    {
        DlgMain::Setup s;
        s.programDir = dir.c_str();
        s.programFile = (dir + "/corvane").c_str();
        s.commandLine = commandLine.c_str();
        return s;
    }
};

}  // namespace desktoptest
