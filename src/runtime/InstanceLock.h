#pragma once
// InstanceLock: the guard that keeps a second desktop program from starting. Every Corvane program
// holds a shared lock on one per-user file for its whole run; the desktop program first probes it
// exclusively: when another program holds it, the desktop program is "already running".
//
// The file is "corvane.lock" in $XDG_RUNTIME_DIR, or "/tmp/corvane-<uid>.lock" (opened without
// following a symbolic link, mode 0600, and only when it belongs to the user) without one. The
// lock is an open-file-description lock: it belongs to this object's descriptor, not to the
// process, so threads and forked children neither take nor drop it by accident.

#include "ZuString.h"

class InstanceLock {
public:
    // The lock file's path for the current user.
    static ZuString defaultPath();

    // Opens the file at path (created when missing). exclusiveProbe: first tries an exclusive lock,
    // and alreadyExists() is true when another program holds the file. Then holds it shared.
    // A file that cannot be opened or locked leaves the program unguarded: alreadyExists() false.
    InstanceLock(const char* path, bool exclusiveProbe);
    // Closes the descriptor, which ends the lock.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Another Corvane program held the file at the probe.
    bool alreadyExists() const { return busy; }
    // The file is locked (shared) by this object.
    bool isHeld() const { return held; }

private:
    int fd = -1;
    bool busy = false;
    bool held = false;
};
