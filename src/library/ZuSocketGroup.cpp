/*
 * Holds descriptors in a fixed array, waits on them with poll and shrinks the array to the ready
 * ones. The first count entries are the set, and add keeps it free of duplicates. wait writes its
 * result into the same array, so isEvent answers membership before a wait and readiness after it.
 */
#include "ZuSocketGroup.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

ZuSocketGroup::ZuSocketGroup() : count(0), sockets{} {}

void ZuSocketGroup::add(ZuSocketHandle s) {
    if (count < MAX_SOCKETS && !isEvent(s)) {
        sockets[count++] = s;
    }
}

void ZuSocketGroup::remove(ZuSocketHandle s) {
    ZuSocketHandle* end = sockets + count;
    ZuSocketHandle* kept = std::remove(sockets, end, s);
    count = static_cast<ZuULong>(kept - sockets);
}

int ZuSocketGroup::wait(int ms) {
    if (count == 0) {
        errno = EINVAL;
        return -1;
    }
    // poll in place of select: select cannot watch descriptors numbered 1024 and above.
    pollfd fds[MAX_SOCKETS];
    for (ZuULong i = 0; i < count; ++i) {
        fds[i] = pollfd{sockets[i], POLLIN, 0};
    }
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that a wait restarted after a signal gets only the time that is left.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    int rc;
    for (;;) {
        int timeout = -1;
        if (ms >= 0) {
            // Rounded up: 0.4 ms left must not become a time-out of 0, which would end the wait
            // early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        rc = ::poll(fds, count, timeout);
        if (rc >= 0 || errno != EINTR) {
            break;
        }
    }
    if (rc < 0) {
        return -1;
    }
    // Checked before the array is changed, so this failure leaves the set whole.
    for (ZuULong i = 0; i < count; ++i) {
        if (fds[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    }
    ZuULong ready = 0;
    for (ZuULong i = 0; i < count; ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Compacting in place works because ready never exceeds i.
            sockets[ready++] = fds[i].fd;
        }
    }
    count = ready;
    return static_cast<int>(ready);
}

bool ZuSocketGroup::isEvent(ZuSocketHandle s) const {
    return std::find(sockets, sockets + count, s) != sockets + count;
}
