#pragma once
// ZuFTPServerCFG: the settings of the FTP server, read from cfg/ftp.txt, and the FTP user entry.
//
// The server manager owns one record, loads it at every start and hands a copy to ZuFTPServer;
// the session workers read that copy through a pointer and never change it. The users are the
// accounts of cfg/ftpuser.txt that HTTP logins and WebDAV use too (UserDB); each session reads
// the file anew before its greeting, so an edit counts from the next session on.

#include "ZuString.h"
#include "ZuTypes.h"

#include <vector>

struct ZuFTPServerCFG {
    // The FTP user entry: the home folder (empty: docPath) and the stored "$6$" crypt hash.
    struct SUserCfg {
        ZuString directory;
        ZuString password;
    };

    // Defaults of the record, and what a value in the file that cannot be used gives.
    static constexpr int DEFAULT_FTP_PORT = 21;
    static constexpr int DEFAULT_PARALLEL_REQUESTS = 10;
    // Defaults of the settings that bound sessions before their login.
    static constexpr int DEFAULT_LOGIN_TIMEOUT = 60;      // seconds
    static constexpr int DEFAULT_PARALLEL_LOGINS = 1000;
    static constexpr int DEFAULT_PARALLEL_LOGINS_PER_IP = 5;

    // The defaults: "localhost", port 21, docPath the process's current directory, enabled,
    // no anonymous sessions, passive ports from 1024, 10 sessions, no announced address, a
    // 60-second login time-out, 1000 sessions and 5 per address before their login.
    ZuFTPServerCFG();

    // Fills the settings from the key=value file at path. A missing ftpHost takes defaultHost; a
    // missing docPath takes defaultDocPath, or the current directory when that is empty too.
    // Missing (or empty) numbers read as 0, a missing enableFTPServer or allowAnonymous as
    // false; loginTimeout and parallelLoginsPerIP take their defaults when missing. Throws the
    // file exceptions of ZuInitFile (nothing changes then), ZuUnknownHostException "Cannot
    // resolve IP adress for host %s" for an unknown pasvIPVisible, and ZuException (id -1) for a
    // port outside 0..65535 or passive ports that would run past 65535. listenName and listenIP
    // keep their values. Returns a warning line for every value that cannot be used as written
    // ("Warning: cfg/ftp.txt: ftpPort=x is not a number; using 21"), which then gives: ftpPort
    // 21, parallelRequests (no number or negative) 10, pasvPortFrom 0, loginTimeout (or below 1)
    // 60, parallelLogins (or negative) 1000, parallelLoginsPerIP (or below 1) 5,
    // and a switch that is neither true, on, yes nor false, off, no false. A line of the user
    // file beside path (ftpuser.txt) that is not name;hash;folder is told by its number.
    std::vector<ZuString> load(const char* path, const char* defaultHost,
                               const char* defaultDocPath);

    // The most sessions that may wait for their login at once: parallelLogins, or
    // DEFAULT_PARALLEL_LOGINS when that is 0.
    int loginSessionBound() const;
    // Half of sessions, at least 1.
    static int halfOf(int sessions);

    // The passive port of session worker index: pasvPortFrom + index, or 0 (the system picks a
    // free port at every PASV) when pasvPortFrom is 0.
    int passivePort(int index) const { return pasvPortFrom == 0 ? 0 : pasvPortFrom + index; }

    ZuString ftpHost;        // host or address of the control listener; "all": every address
    int ftpPort;             // control port; 0 lets the system pick one
    ZuString docPath;        // home of anonymous sessions and of users without a folder
    bool enableFTPServer;
    bool allowAnonymous;     // sessions without a login may read (never write)
    int pasvPortFrom;        // first passive port; worker i listens on pasvPortFrom + i
    int parallelRequests;    // session workers = simultaneous sessions (negative counts as 0)
    ZuULong pasvIPVisible;   // IPv4 address (network order) announced by PASV; 0: none
    ZuString listenName;     // written by ZuFTPServer::start: the listener's host name
    ZuString listenIP;       // and its address text
    int loginTimeout;        // seconds a session may take to log in
    int parallelLogins;      // sessions before their login at once; 0: DEFAULT_PARALLEL_LOGINS
    int parallelLoginsPerIP; // sessions before their login from one client address
};
