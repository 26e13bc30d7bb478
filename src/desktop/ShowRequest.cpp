/*
 * Carries a fixed one-word datagram between two processes over a Unix socket. send() uses a socket
 * of its own for one message, while listen() binds the file and starts a thread that polls it and
 * calls onShow. The thread reads fd and the stop flag of the object, so stop() joins it before it
 * closes the socket.
 */
#include "desktop/ShowRequest.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* SHOW = "show";
// How often the listening thread looks at its stop flag.
constexpr int POLL_MS = 200;

bool makeAddress(const char* path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too, because strcpy also writes the ending
    // zero.
    if (std::strlen(path) >= sizeof address.sun_path)
        return false;
    std::strcpy(address.sun_path, path);
    return true;
}

}  // namespace

ZuString ShowRequest::socketPath(const char* lockPath)
{
    ZuString path(lockPath);
    path += ".sock";
    return path;
}

bool ShowRequest::send(const char* path)
{
    sockaddr_un address;
    if (!makeAddress(path, address))
        return false;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool sent = sendto(fd, SHOW, std::strlen(SHOW), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&address), sizeof address) > 0;
    close(fd);
    return sent;
}

ShowRequest::~ShowRequest()
{
    stop();
}

bool ShowRequest::listen(const char* socketFile, std::function<void()> onShow)
{
    sockaddr_un address;
    if (fd >= 0 || !makeAddress(socketFile, address))
        return false;
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The caller holds the instance lock: a socket file left there belongs to no live program.
    struct stat st;
    // lstat does not follow a symbolic link, so only a socket owned by this user is removed; with
    // anything else in the way, bind fails.
    if (lstat(socketFile, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid())
        unlink(socketFile);
    // The mask gives the file that bind creates mode 0600. It applies to the whole process, so it
    // is put back at once.
    mode_t previous = umask(0177);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(previous);
    if (bound != 0) {
        close(fd);
        fd = -1;
        return false;
    }
    path = socketFile;
    stopping = false;
    thread = std::thread([this, onShow] {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, POLL_MS) <= 0)
                continue;
            // Larger than the request, so that a longer datagram such as "showing" arrives with n
            // = 7 and is ignored.
            char buffer[16];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n == static_cast<ssize_t>(std::strlen(SHOW)) &&
                std::memcmp(buffer, SHOW, static_cast<size_t>(n)) == 0)
                onShow();
        }
    });
    return true;
}

// Waits for up to one poll interval and for a running onShow. It must not be called from onShow,
// since a thread cannot join itself. A repeated call finds nothing left to do.
void ShowRequest::stop()
{
    stopping = true;
    if (thread.joinable())
        thread.join();
    if (fd >= 0) {
        close(fd);
        fd = -1;
        unlink(path);
    }
}
