#pragma once
// Helpers of the desktop tests: a headless window layer, a temporary program folder (also the
// autostart folder), free loopback ports and a plain HTTP probe.

#include "gui/GuiTestSupport.h"

#include "desktop/DlgMain.h"
#include "desktop/DlgPassword.h"
#include "runtime/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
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

// A port nobody listens on right now.
inline unsigned freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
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
