#pragma once
// CorvaneControl: the interface through which every server component reports to its front end
// (the console's Webserver, the desktop's main dialog): start, stop and restart of the server,
// log lines and exceptions, finished requests, and the front end's configuration record.
//
// Log levels of log(): -2 error the desktop also shows in a message box, -1 error, 0 and 1 status,
// 2 notice, 3 a whole HTTP header block.

#include "runtime/ConnectionInfo.h"

class ZuException;
struct ServerCFG;

class CorvaneControl {
public:
    // Starts the server manager's thread; true when it runs afterwards.
    virtual bool start() = 0;
    // Tells the server manager to stop.
    virtual bool stop() = 0;
    // The front end starts the server again once it has stopped. Called by the server manager
    // when it finds the "restart" file; it then stops itself.
    virtual void restart() = 0;
    // Called by the server manager after every listener, the FTP server and the scheduler started.
    virtual void onStarted() = 0;
    // Called by the server manager at the end of its run, after every component stopped.
    virtual void onStopped() = 0;
    // Logs the exception as an error; info (may be null) tells where it happened. Never throws.
    virtual void logException(const ZuException& e, const ConnectionInfo* info) = 0;
    // One log line of the given level; info (may be null) makes the line's prefix. Thread-safe.
    virtual void log(const char* message, int level, const ConnectionInfo* info) = 0;
    // A front-end command; no server component calls it.
    virtual void doCommand(int type) = 0;
    // Called by an HTTP worker after every finished request. Thread-safe.
    virtual void onRequestDone() = 0;
    // The front end's configuration record; lives as long as the front end.
    virtual const ServerCFG* getConfig() = 0;
    // Whether a line of level would reach any log or console now. Hot paths ask before they
    // format a line, so lines nobody reads cost nothing. Thread-safe and cheap; a front end that
    // does not answer reports every level.
    virtual bool isLogged(int level) const
    {
        (void)level;
        return true;
    }

protected:
    CorvaneControl() = default;
    ~CorvaneControl() = default;
};
