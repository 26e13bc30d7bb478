#pragma once
// ShowRequest: how a second desktop program asks the running one to show its window. The running
// program listens on a Unix datagram socket beside the instance lock file ("<lock>.sock", 0600);
// the second program sends one "show" datagram there and ends.

#include "ZuString.h"

#include <atomic>
#include <functional>
#include <thread>

class ShowRequest {
public:
    // The socket's path for the lock file at lockPath.
    static ZuString socketPath(const char* lockPath);
    // Sends the request; true when a running program's socket took it.
    static bool send(const char* path);

    ShowRequest() = default;
    // Stops listening.
    ~ShowRequest();
    ShowRequest(const ShowRequest&) = delete;
    ShowRequest& operator=(const ShowRequest&) = delete;

    // Listens at path (a stale socket file is replaced); onShow runs on the listening thread for
    // every request. False when the socket cannot be made (the program runs without it).
    bool listen(const char* path, std::function<void()> onShow);
    // Ends the listening thread and removes the socket file.
    void stop();

private:
    int fd = -1;
    ZuString path;
    std::atomic<bool> stopping{false};
    std::thread thread;
};
