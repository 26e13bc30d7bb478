#pragma once
// ZuFTPServerWorker: serves FTP sessions, one at a time, on a thread of its own. The listener
// (ZuFTPServer) hands it a session whose login its reception has checked (or that needs a worker
// before its login); the worker reads the user file for the session's later logins and answers
// command lines until the client quits, the connection ends or an error occurs. Given a fresh
// connection instead, it greets the client itself. Each worker has its own passive port, TLS context, data connection and user table.
//
// The session itself (openSession, executeCommand, closeSession) also runs without a thread over
// any connected stream socket, which the tests and the fuzz target use.
//
// Files: ZuFTPServerWorker.cpp (life cycle, session, command table), FtpTransfers.cpp (data
// connections, STOR/APPE/RETR/SIZE/MDTM, path mapping), FtpListings.cpp (LIST, MLSD and the file
// commands).

#include "ftp/ZuFTPServerCFG.h"
#include "http/SSLContext.h"
#include "http/UniversalSocket.h"

#include "ZuDate.h"
#include "ZuFileInfo.h"
#include "ZuSemaphore.h"
#include "ZuServerSocket.h"
#include "ZuString.h"
#include "ZuThread.h"

#include "access/UserDB.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class CorvaneControl;
class FtpUploadJournal;
class ZuException;

class ZuFTPServerWorker : public ZuRunable {
public:
    // Idle, not initialised: no settings, no TLS context, number 0.
    ZuFTPServerWorker();
    // The owner stops the thread first (stop); a session still open is closed.
    ~ZuFTPServerWorker() override;
    ZuFTPServerWorker(const ZuFTPServerWorker&) = delete;
    ZuFTPServerWorker& operator=(const ZuFTPServerWorker&) = delete;

    // Keeps control (may be null), settings (not owned; outlives the worker) and number, and
    // loads cfg/ssl/ftp_server.crt with cfg/ssl/key/ftp_server.key into the worker's TLS context.
    // Throws the SSLException of SSLContext::load when the pair cannot be loaded.
    void init(CorvaneControl* control, const ZuFTPServerCFG* settings, int number);
    // Keeps control, settings and number without loading the TLS context (a session of such a
    // worker answers AUTH TLS with a 501 reply that ends it).
    void configure(CorvaneControl* control, const ZuFTPServerCFG* settings, int number);
    // Starts the thread unless it runs.
    void start();
    // Asks the thread to end: it ends at once when idle; a session in progress has its sockets
    // shut down so that it ends at its next read or write. With join waits up to ms milliseconds
    // and returns whether the thread has ended (true as well when it was not running). Called
    // from the listener's thread.
    bool stop(bool join, ZuULong ms);
    // Waits up to ms milliseconds for the thread to end; true when it has.
    bool join(ZuULong ms);
    // A session the reception (FtpReception) greeted and read up to a command it hands on: the
    // state it reached there, and what the worker does first.
    struct Arrival {
        std::string address;                    // addressKey of the client
        std::chrono::steady_clock::time_point since;  // when it was accepted
        ZuString userName;
        bool loggedIn = false;        // PASS logged a user of the table in
        bool anonymous = false;       // PASS logged in anonymously (read only)
        ZuString home;                // the user's home folder (loggedIn)
        bool utf8 = false;
        ZuString transferType = "I";
        SSLContext* tls = nullptr;    // the context of the control connection's TLS, null: plain
        ZuString reply;               // sent first (the 230 of the login), without line end
        ZuString line;                // then run as a command line (none when empty)
    };

    // Takes a copy of the accepted connection and wakes the thread, unless a session is being
    // served. True when the connection was taken. Called from the listener's thread only.
    bool assign(const UniversalSocket& socket);
    // Takes over a session of the reception: the connection (non-blocking, its read buffer
    // holding what the client sent ahead) and its state. The worker sends no greeting; it reads
    // the user file for later logins of the session and goes on with arrival's reply and line.
    // True when taken (as assign). Called from the listener's thread only.
    bool assign(const UniversalSocket& socket, const Arrival& arrival);
    // A session is being served or has just been handed over. No side effect; thread-safe.
    bool isBusy() const { return busy; }
    // The session handed over last has logged in (PASS was answered 230). Thread-safe.
    bool isLoggedIn() const { return loggedIn; }
    // The client address of the session handed over last (addressKey) and when it was accepted.
    // Written by assign: read them on the listener's thread only.
    const std::string& getClientAddress() const { return clientAddress; }
    std::chrono::steady_clock::time_point getSessionStart() const { return sessionStart; }
    // Ends the session when it has not logged in: it is told "421 Login time-out: closing
    // control connection." and closed at its next read. Called from the listener's thread.
    void endLogin();
    // Shuts both directions of the connection of a session ended by endLogin down, so that a
    // write to a client that reads nothing ends too. Called from the listener's thread.
    void cutOff();
    // The session handed over last was ended by endLogin. Thread-safe.
    bool isLoginEnded() const { return loginEnded; }
    // The address of a connected socket's peer as bytes, a key that tells clients apart.
    static std::string addressKey(const ZuSocket& socket);
    int getIndex() const { return index; }
    // The user file each session reads (cfg/ftpuser.txt of the program folder unless set).
    void setUserFile(const char* path) { userFile = path; }
    // Where uploads list their temporary files (not owned; null: nowhere).
    void setUploadJournal(FtpUploadJournal* journal) { uploadJournal = journal; }
    // The pause after a failed PASS (1000 milliseconds unless set; 0: none).
    void setFailedLoginDelay(int ms) { failedLoginDelayMs = ms; }

    // The thread body: waits for connections and serves their sessions until stopped.
    void run() override;

    // One session on the calling thread. openSession takes the control connection, reads the
    // user file (its ZuFileException passes to the caller) and sends the greeting;
    // executeCommand answers one command line and returns false once the session is over
    // (QUIT); closeSession closes the data side and the control connection. Exceptions of a
    // command that end the session (a socket failure, a passive port that cannot be bound) pass
    // to the caller, which answers "501 <message>" as run() does.
    // openSession returns false (after a 421 reply) when the user file exists but cannot be read.
    bool openSession(const UniversalSocket& connection);
    bool executeCommand(const ZuString& line);
    void closeSession();

    // The LIST line ("drwxr-xr-x", link count, "root root", size in 13 columns, date, name) or
    // the MLSD line (type, modify in UTC, empty perm, size; name) of one entry, CR LF included.
    // now gives the year test of LIST; LIST dates are in now's time zone.
    static void formatListLine(const ZuFileInfo& entry, const ZuDate& now, bool mlsd,
                               ZuString& out);

    // command (upper case) is one of the command table's.
    static bool isCommand(const ZuString& command);

    // The longest command line the worker reads.
    static constexpr ZuULong MAX_LINE_BYTES = 8192;

private:
    using Handler = void (ZuFTPServerWorker::*)(const ZuString& argument);
    struct Command {
        const char* name;
        Handler handler;
        bool needsLogin;  // below the login gate
        bool writes;      // changes files: refused to anonymous sessions
    };
    static const Command COMMANDS[];

    // The state of one session, set up anew for every session.
    struct Session {
        UserDB users;
        ZuString userName;
        bool loggedIn = false;
        ZuString home;
        ZuString directory = "/";
        ZuString renameSource = "/";
        int activePort = 0;
        std::int64_t restartOffset = 0;
        ZuString transferType = "I";
        bool utf8 = false;
        bool tls = false;
        SSLContext* tlsContext = nullptr;  // of the control connection (data connections too)
        bool quit = false;
        bool changingFiles = false;  // the command being run may change files
    };

    // --- session and replies (ZuFTPServerWorker.cpp)
    // assign: greeted tells a session of the reception from a fresh connection.
    bool take(const UniversalSocket& socket, const Arrival& arrival, bool greeted);
    void serveSession();
    // Sets the session up from the reception's arrival; false when the session ended meanwhile.
    bool takeArrival();
    void commandLoop();
    void reply(const char* text);
    void replyFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void log(const char* message, int level);
    bool mayWrite();
    // Counts the session as logged in for the listener; false when its login time is over.
    bool markLoggedIn();
    // The pause after a failed PASS; it ends early when the server stops or the session ends.
    void pauseAfterFailedLogin();
    void setIdle();

    // --- the command table
    void doUser(const ZuString& argument);
    void doPass(const ZuString& argument);
    void doPwd(const ZuString& argument);
    void doSyst(const ZuString& argument);
    void doType(const ZuString& argument);
    void doProt(const ZuString& argument);
    void doPbsz(const ZuString& argument);
    void doFeat(const ZuString& argument);
    void doAuth(const ZuString& argument);
    void doOpts(const ZuString& argument);
    void doEpsv(const ZuString& argument);
    void doPasv(const ZuString& argument);
    void doPort(const ZuString& argument);
    void doQuit(const ZuString& argument);
    void doCwd(const ZuString& argument);
    void doCdup(const ZuString& argument);
    void doMlsd(const ZuString& argument);
    void doList(const ZuString& argument);
    void doRest(const ZuString& argument);
    void doRetr(const ZuString& argument);
    void doStor(const ZuString& argument);
    void doAppe(const ZuString& argument);
    void doRnfr(const ZuString& argument);
    void doRnto(const ZuString& argument);
    void doDele(const ZuString& argument);
    void doMkd(const ZuString& argument);
    void doRmd(const ZuString& argument);
    void doSize(const ZuString& argument);
    void doMdtm(const ZuString& argument);

    // --- data connections and transfers (FtpTransfers.cpp)
    // The file-system path of name in directory below the session's home folder. Throws
    // ZuException "Invalid UTF8 characters" (-1) for text that cannot be a path and
    // "Permission denied." (-1) for a path that leads out of the home folder.
    ZuString resolvePath(const ZuString& directory, const ZuString& name);
    void openPassiveListener(bool extended);
    // True when a transfer can get a data connection (PORT made one, or PASV or EPSV opened the
    // listener); otherwise replies 510 and returns false.
    bool refuseWithoutDataChannel();
    bool openDataConnection();
    // A server TLS handle for the data connection, without session tickets.
    void createDataTLS();
    void closeSocket();
    void storeFile(const ZuString& name, std::int64_t offset, bool append);
    void retrieveFile(const ZuString& name, std::int64_t offset, int mode);
    void sendFile(int fd, std::int64_t offset);
    ZuULong receiveFile(int fd);
    void setDataHandle(int handle);

    // --- listings and file commands (FtpListings.cpp)
    void listDirectory(const ZuString& argument, bool mlsd);
    bool existsFile(const ZuString& name);
    void renameFile(const ZuString& source, const ZuString& target);
    void deleteFile(const ZuString& name);
    void makeDirectory(const ZuString& name);
    void removeDirectory(const ZuString& name);

    const ZuFTPServerCFG* settings;
    std::atomic<bool> stopRequested;
    std::atomic<bool> busy;
    ZuSemaphore wakeUp;
    UniversalSocket controlConnection;
    UniversalSocket* controlSocket;
    CorvaneControl* serverControl;
    UniversalSocket dataConnection;
    UniversalSocket* dataSocket;
    ZuServerSocket passiveListener;
    SSLContext tlsContext;
    int index;
    int failedLoginDelayMs;
    ZuString userFile;
    FtpUploadJournal* uploadJournal;
    Session session;

    // The login state the listener reads: loggedIn and loginEnded change under wakeLock;
    // loginChange tells a change of loginEnded or stopRequested.
    std::atomic<bool> loggedIn;
    std::atomic<bool> loginEnded;
    std::condition_variable loginChange;
    std::string clientAddress;
    std::chrono::steady_clock::time_point sessionStart;
    // The reception's session that assign took over (arrived), until the thread sets it up.
    Arrival arrival;
    bool arrived;

    // What stop() may shut down from another thread: a copy of the control connection and the
    // system socket of the data connection (shut down only, never closed, so the number is not
    // reused under the worker).
    std::mutex wakeLock;
    ZuSocket controlWake;
    int dataHandle;
};
