#pragma once
// ZuSocketGroup: a set of up to 64 sockets to wait on until one of them is readable (a listening
// socket: a connection is pending). Copies by value; used by one thread at a time.

#include "ZuSocketUtils.h"
#include "ZuTypes.h"

class ZuSocketGroup {
public:
    static constexpr ZuULong MAX_SOCKETS = 64;

    // An empty set.
    ZuSocketGroup();

    // Appends s when it is not held yet and fewer than MAX_SOCKETS are held; else nothing.
    void add(ZuSocketHandle s);
    // Removes s, keeping the order of the others.
    void remove(ZuSocketHandle s);
    // Waits until at least one socket of the set is readable (ready to read, at its end or
    // failed), at most ms milliseconds (-1: without limit). Returns the number of ready sockets,
    // 0 on time-out, -1 on failure (an empty set or a socket that is not open). Afterwards the
    // set holds only the ready sockets (none after a time-out): callers add their sockets again
    // before the next wait.
    int wait(int ms);
    // True when s is in the set (after wait: when it is ready).
    bool isEvent(ZuSocketHandle s) const;
    ZuULong getCount() const { return count; }

private:
    ZuULong count;
    ZuSocketHandle sockets[MAX_SOCKETS];
};
