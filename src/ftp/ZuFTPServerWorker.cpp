// The session worker's life cycle, the session and the command table (RFC 959, with the
// extensions of RFC 2389 FEAT, RFC 2428 EPSV, RFC 3659 REST/SIZE/MDTM/MLSD and RFC 4217 AUTH TLS).

#include "ftp/ZuFTPServerWorker.h"

#include "access/PasswordCheck.h"
#include "ftp/FtpPath.h"
#include "http/OpenFileCache.h"
#include "http/URIHelpers.h"
#include "runtime/CorvaneControl.h"

#include "ZuException.h"
#include "ZuSystem.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* VERSION = "2.0";
constexpr ZuULong IDLE_MINUTES = 15;
constexpr const char* CERTIFICATE_FILE = "cfg/ssl/ftp_server.crt";
constexpr const char* KEY_FILE = "cfg/ssl/key/ftp_server.key";
constexpr const char* LOGIN_TIMEOUT_REPLY = "421 Login time-out: closing control connection.";
// What a session that gave way to a newcomer hears: the reply of a full server.
constexpr const char* DISPLACED_REPLY = "421 Too many connections";
// A hash that no user has: a name that is not in the user table costs one hash check too, so the
// time of the answer does not tell which names exist.
constexpr const char* UNKNOWN_USER_HASH =
    "$6$corvanetiming$K2kTYoWnXjpnwHTDkbh20nSiD4Ja6.XN.Hs77pYv85iiT6HL4i.8Wuauqk9i1KpZePSy1/"
    "KCqzVFHVcuKhx.M0";

// The names under which clients log in anonymously (RFC 1635), in any case.
bool isAnonymousName(const ZuString& name)
{
    ZuString lower(name);
    lower.toLowerCase();
    return lower.equals("anonymous") || lower.equals("ftp");
}

// Replies go out as soon as they are written: a 150 followed later by a 226 must not wait for
// the client's delayed acknowledgement (Nagle).
void sendAtOnce(const ZuSocket& socket)
{
    int on = 1;
    ::setsockopt(socket.getHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// The commands in the order of their tests. Those above the first needsLogin entry work before a
// login; commands marked writes are refused to anonymous sessions.
const ZuFTPServerWorker::Command ZuFTPServerWorker::COMMANDS[] = {
    {"USER", &ZuFTPServerWorker::doUser, false, false},
    {"PASS", &ZuFTPServerWorker::doPass, false, false},
    {"PWD", &ZuFTPServerWorker::doPwd, false, false},
    {"SYST", &ZuFTPServerWorker::doSyst, false, false},
    {"TYPE", &ZuFTPServerWorker::doType, false, false},
    {"PROT", &ZuFTPServerWorker::doProt, false, false},
    {"PBSZ", &ZuFTPServerWorker::doPbsz, false, false},
    {"FEAT", &ZuFTPServerWorker::doFeat, false, false},
    {"AUTH", &ZuFTPServerWorker::doAuth, false, false},
    {"OPTS", &ZuFTPServerWorker::doOpts, false, false},
    {"EPSV", &ZuFTPServerWorker::doEpsv, false, false},
    {"PASV", &ZuFTPServerWorker::doPasv, false, false},
    {"PORT", &ZuFTPServerWorker::doPort, false, false},
    {"QUIT", &ZuFTPServerWorker::doQuit, false, false},
    {"CWD", &ZuFTPServerWorker::doCwd, true, false},
    {"CDUP", &ZuFTPServerWorker::doCdup, true, false},
    {"MLSD", &ZuFTPServerWorker::doMlsd, true, false},
    {"LIST", &ZuFTPServerWorker::doList, true, false},
    {"REST", &ZuFTPServerWorker::doRest, true, false},
    {"RETR", &ZuFTPServerWorker::doRetr, true, false},
    {"STOR", &ZuFTPServerWorker::doStor, true, true},
    {"APPE", &ZuFTPServerWorker::doAppe, true, true},
    {"RNFR", &ZuFTPServerWorker::doRnfr, true, true},
    {"RNTO", &ZuFTPServerWorker::doRnto, true, true},
    {"DELE", &ZuFTPServerWorker::doDele, true, true},
    {"MKD", &ZuFTPServerWorker::doMkd, true, true},
    {"RMD", &ZuFTPServerWorker::doRmd, true, true},
    {"SIZE", &ZuFTPServerWorker::doSize, true, false},
    {"MDTM", &ZuFTPServerWorker::doMdtm, true, false},
};

ZuFTPServerWorker::ZuFTPServerWorker()
    : settings(nullptr),
      stopRequested(false),
      busy(false),
      wakeUp(0),
      controlSocket(&controlConnection),
      serverControl(nullptr),
      dataSocket(&dataConnection),
      index(0),
      failedLoginDelayMs(1000),
      userFile("cfg/ftpuser.txt"),
      uploadJournal(nullptr),
      loggedIn(false),
      loginEnded(false),
      checkingLogin(false),
      endReply(LOGIN_TIMEOUT_REPLY),
      lastCommand(NO_COMMAND),
      dataHandle(-1)
{
}

ZuFTPServerWorker::~ZuFTPServerWorker()
{
    stop(true, 1000);
    try {
        closeSession();
    } catch (...) {
    }
    wakeUp.close();
}

void ZuFTPServerWorker::configure(CorvaneControl* control, const ZuFTPServerCFG* settings,
                                  int number)
{
    serverControl = control;
    this->settings = settings;
    index = number;
}

void ZuFTPServerWorker::init(CorvaneControl* control, const ZuFTPServerCFG* settings, int number)
{
    configure(control, settings, number);
    // The control connection issues TLS 1.3 session tickets (createDataTLS keeps them off the
    // data connections).
    tlsContext.load(CERTIFICATE_FILE, KEY_FILE);
}

void ZuFTPServerWorker::start()
{
    if (thread.isActive())
        return;
    stopRequested = false;
    busy = false;
    thread.start(this);
    thread.setPriority(ZuThread::PRIORITY_HIGHEST);
}

bool ZuFTPServerWorker::stop(bool join, ZuULong ms)
{
    if (!thread.isActive())
        return true;
    stopRequested = true;
    wakeUp.signal();
    {
        // A session notices the stop only when it ends: end it by shutting its sockets down.
        std::lock_guard<std::mutex> guard(wakeLock);
        controlWake.close();
        if (dataHandle >= 0)
            ::shutdown(dataHandle, SHUT_RDWR);
        loginChange.notify_all();
    }
    return !join || this->join(ms);
}

bool ZuFTPServerWorker::join(ZuULong ms)
{
    if (!thread.isActive())
        return true;
    bool ended = thread.join(ms);
    if (ended)
        busy = false;
    return ended;
}

bool ZuFTPServerWorker::assign(const UniversalSocket& socket)
{
    if (busy || stopRequested)
        return false;
    controlConnection.closeConnection(true);
    controlConnection = socket;
    controlSocket = &controlConnection;
    clientAddress = addressKey(socket);
    sessionStart = std::chrono::steady_clock::now();
    lastCommand = NO_COMMAND;
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        controlWake = socket;
        loggedIn = false;
        loginEnded = false;
        checkingLogin = false;
    }
    busy = true;
    wakeUp.signal();
    return true;
}

std::optional<std::chrono::steady_clock::time_point> ZuFTPServerWorker::getLastCommand() const
{
    std::chrono::steady_clock::rep ticks = lastCommand;
    if (ticks == NO_COMMAND)
        return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

void ZuFTPServerWorker::endLogin()
{
    // A PASS on its way when the time is over does not log in (markLoggedIn).
    endBeforeLogin(LOGIN_TIMEOUT_REPLY, true);
}

bool ZuFTPServerWorker::displace()
{
    // A client that has sent its USER and PASS is never pushed out while they are checked.
    return endBeforeLogin(DISPLACED_REPLY, false);
}

bool ZuFTPServerWorker::endBeforeLogin(const char* reply, bool evenWhileChecking)
{
    std::lock_guard<std::mutex> guard(wakeLock);
    if (loggedIn || loginEnded || (checkingLogin && !evenWhileChecking))
        return false;
    // The reply first: the session reads it once it sees loginEnded.
    endReply = reply;
    loginEnded = true;
    // The reading side only: the session's next read ends, and its reply still goes out.
    if (controlWake.getHandle() != ZU_INVALID_SOCKET)
        ::shutdown(controlWake.getHandle(), SHUT_RD);
    loginChange.notify_all();
    return true;
}

void ZuFTPServerWorker::cutOff()
{
    std::lock_guard<std::mutex> guard(wakeLock);
    if (loginEnded && !loggedIn && controlWake.getHandle() != ZU_INVALID_SOCKET)
        ::shutdown(controlWake.getHandle(), SHUT_RDWR);
}

bool ZuFTPServerWorker::waitUntilIdle(ZuULong ms)
{
    std::unique_lock<std::mutex> guard(wakeLock);
    return idle.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !busy; });
}

void ZuFTPServerWorker::setIdle()
{
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        busy = false;
    }
    idle.notify_all();
}

std::string ZuFTPServerWorker::addressKey(const ZuSocket& socket)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(socket.getHandle(), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return std::string();
    if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        return std::string(reinterpret_cast<const char*>(&address), sizeof address);
    }
    const in_addr& address = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    return std::string(reinterpret_cast<const char*>(&address), sizeof address);
}

void ZuFTPServerWorker::run()
{
    while (!stopRequested) {
        setIdle();
        wakeUp.wait(0);
        if (stopRequested) {
            closeSession();
            break;
        }
        busy = true;
        serveSession();
    }
    setIdle();
}

void ZuFTPServerWorker::serveSession()
{
    try {
        ZuString peer, port;
        controlConnection.getPeerName(peer, port);
        log(ZuFormattedString("FTP-Client connected: %s", static_cast<const char*>(peer)), 2);
        if (!openSession(controlConnection)) {
            closeSession();
            return;
        }
        ZuString line;
        for (;;) {
            bool complete = controlSocket->readln(line, MAX_LINE_BYTES);
            if (complete)
                lastCommand = std::chrono::steady_clock::now().time_since_epoch().count();
            if (loginEnded) {
                reply(endReply);
                break;
            }
            if (!complete || !executeCommand(line))
                break;
        }
    } catch (ZuException& e) {
        try {
            if (loginEnded)
                reply(endReply);
            else
                replyFormat("501 %s", e.getMessage());
        } catch (...) {
        }
    } catch (...) {
    }
    try {
        closeSession();
    } catch (...) {
    }
}

bool ZuFTPServerWorker::openSession(const UniversalSocket& connection)
{
    if (&connection != &controlConnection)
        controlConnection = connection;
    controlSocket = &controlConnection;
    session = Session();
    session.home = settings->docPath;
    sendAtOnce(controlConnection);
    try {
        // The accounts of HTTP logins and WebDAV; an entry without a folder works in docPath.
        session.users.load(userFile, settings->docPath);
    } catch (ZuException& e) {
        // This session cannot log anyone in; the next one may, and the worker stays in the pool.
        if (serverControl != nullptr)
            serverControl->logException(e, nullptr);
        reply("421 Service not available, closing control connection.");
        return false;
    }
    controlConnection.setRecvTimeout(IDLE_MINUTES * 60 * 1000);
    // A client that stops reading must not hold the worker in a write for ever.
    controlConnection.setSendTimeout(IDLE_MINUTES * 60 * 1000);
    controlSocket->write(ZuFormattedString(
        "220-Welcome to Corvane with FTP V%s\r\n"
        "220 You will be disconnected after %u minutes of inactivity.\r\n",
        VERSION, static_cast<unsigned>(IDLE_MINUTES)));
    return true;
}

void ZuFTPServerWorker::closeSession()
{
    passiveListener.close();
    closeSocket();
    controlConnection.closeConnection(true);
    std::lock_guard<std::mutex> guard(wakeLock);
    controlWake = ZuSocket();
}

bool ZuFTPServerWorker::executeCommand(const ZuString& line)
{
    // A NUL byte would cut the command short of what the client sent (a user name "bob\0x"
    // would log in as bob), so the whole line is refused.
    if (std::strlen(line) != line.length()) {
        reply("501 Syntax error in parameters or arguments");
        return true;
    }
    ZuString command, argument;
    if (!line.split(" ", command, argument, true)) {
        command = line;
        command.trim();
    }
    command.toUpperCase();

    bool gateTested = false;
    for (const Command& entry : COMMANDS) {
        if (entry.needsLogin && !gateTested) {
            gateTested = true;
            if (!settings->allowAnonymous && !session.loggedIn) {
                reply("530 Login authentication failed");
                return true;
            }
        }
        if (command.equals(entry.name)) {
            if (entry.writes && !mayWrite())
                return true;
            session.changingFiles = entry.writes;
            (this->*entry.handler)(argument);
            session.changingFiles = false;
            return !session.quit;
        }
    }
    reply("502 Command not implemented");
    return true;
}

// Anonymous sessions read only: an upload into the web root could be a script that anyone then
// runs through the HTTP server.
bool ZuFTPServerWorker::mayWrite()
{
    if (session.loggedIn)
        return true;
    reply("550 Permission denied.");
    return false;
}

void ZuFTPServerWorker::reply(const char* text)
{
    // A change is told to the HTTP side's file caches before the client can hear of it and
    // fetch the file over HTTP.
    if (session.changingFiles)
        OpenFileCache::noteChange();
    // Text and line end in one write: a reply is never split over two segments.
    ZuString line(text);
    line += "\r\n";
    controlSocket->write(line);
}

void ZuFTPServerWorker::replyFormat(const char* format, ...)
{
    ZuFormattedString text;
    va_list args;
    va_start(args, format);
    text.formatV(format, args);
    va_end(args);
    reply(text);
}

void ZuFTPServerWorker::log(const char* message, int level)
{
    if (serverControl != nullptr)
        serverControl->log(message, level, nullptr);
}

// --- commands above the login gate -------------------------------------------------------------

void ZuFTPServerWorker::doUser(const ZuString& argument)
{
    session.userName = argument;
    replyFormat("331 User %s OK. Password required", static_cast<const char*>(argument));
}

void ZuFTPServerWorker::doPass(const ZuString& argument)
{
    setCheckingLogin(true);
    const User* user = session.users.findUser(session.userName);
    bool matches = checkPasswordSHA512(argument, user != nullptr ? static_cast<const char*>(user->password)
                                                                 : UNKNOWN_USER_HASH);
    if (user != nullptr && matches) {
        if (!markLoggedIn())
            return;
        session.loggedIn = true;
        session.home = user->directory.length() != 0 ? user->directory : settings->docPath;
        replyFormat("230 OK. Current directory is %s",
                    static_cast<const char*>(session.directory));
        return;
    }
    session.loggedIn = false;
    // Only the anonymous names work anonymously: any other name answers as a known name with a
    // wrong password does, so the replies do not tell which names exist.
    if (user == nullptr && settings->allowAnonymous && isAnonymousName(session.userName)) {
        if (!markLoggedIn())
            return;
        replyFormat("230 OK. Current directory is %s",
                    static_cast<const char*>(session.directory));
        return;
    }
    setCheckingLogin(false);
    pauseAfterFailedLogin();
    reply("530 Login authentication failed");
}

void ZuFTPServerWorker::setCheckingLogin(bool checking)
{
    std::lock_guard<std::mutex> guard(wakeLock);
    checkingLogin = checking;
}

bool ZuFTPServerWorker::markLoggedIn()
{
    // A session whose login time ran out while its PASS was on the way stays ended.
    std::lock_guard<std::mutex> guard(wakeLock);
    checkingLogin = false;
    if (loginEnded)
        return false;
    loggedIn = true;
    return true;
}

// Slows down guessing. The stop of the server ends the pause early, and so does the end of the
// session before its login, so that a displaced session frees its worker at once.
void ZuFTPServerWorker::pauseAfterFailedLogin()
{
    if (failedLoginDelayMs <= 0)
        return;
    std::unique_lock<std::mutex> guard(wakeLock);
    loginChange.wait_for(guard, std::chrono::milliseconds(failedLoginDelayMs),
                         [this] { return stopRequested || loginEnded; });
}

void ZuFTPServerWorker::doPwd(const ZuString&)
{
    replyFormat("257 \"%s\" is your current location", static_cast<const char*>(session.directory));
}

void ZuFTPServerWorker::doSyst(const ZuString&)
{
    replyFormat("215 %s", "Windows_NT");
}

void ZuFTPServerWorker::doType(const ZuString& argument)
{
    // Every transfer is binary; the type is only remembered.
    session.transferType = argument;
    replyFormat("200 Type set to %s", static_cast<const char*>(argument));
}

void ZuFTPServerWorker::doProt(const ZuString&)
{
    // After AUTH TLS every data connection is protected, whatever the client asks.
    reply("200 Data protection level set to \"private\"");
}

void ZuFTPServerWorker::doPbsz(const ZuString& argument)
{
    replyFormat("200 PBSZ=%s", static_cast<const char*>(argument));
}

void ZuFTPServerWorker::doFeat(const ZuString&)
{
    controlSocket->write("211-Extensions supported:\r\n"
                         " MLSD\r\n"
                         " REST STREAM\r\n"
                         " UTF8\r\n"
                         " AUTH TLS\r\n"
                         " PROT\r\n"
                         " PBSZ\r\n"
                         " SIZE\r\n"
                         " MDTM\r\n"
                         "211 End.\r\n");
}

void ZuFTPServerWorker::doAuth(const ZuString& argument)
{
    if (!argument.equals("TLS") && !argument.equals("SSL")) {
        reply("502 Command not implemented");
        return;
    }
    if (controlConnection.isSSL() || controlConnection.getBufferedCount() != 0) {
        // A second AUTH inside TLS would start a handshake inside the encrypted stream, and
        // bytes the client sent ahead of our reply cannot be part of a clean handshake.
        reply("502 Command not implemented");
        return;
    }
    session.tls = true;
    reply("234 AUTH TLS OK.");
    controlConnection.createSSL(&tlsContext);
    controlConnection.initFrom(controlConnection, 1);
    if (!controlConnection.acceptSSL())
        throw ZuSocketException("Cannot accept SSL connection.", -1);
}

void ZuFTPServerWorker::doOpts(const ZuString& argument)
{
    ZuString option, value;
    if (!argument.split(" ", option, value, true)) {
        option = argument;
        option.trim();
    }
    option.toUpperCase();
    value.toUpperCase();
    if (option.equals("UTF8") && value.equals("ON")) {
        session.utf8 = true;
        reply("200 OK, UTF-8 enabled");
    } else if (option.equals("UTF8") && value.equals("OFF")) {
        session.utf8 = false;
        reply("200 OK, UTF-8 disabled");
    } else {
        reply("502 Command not implemented");
    }
}

void ZuFTPServerWorker::doEpsv(const ZuString&)
{
    openPassiveListener(true);
}

void ZuFTPServerWorker::doPasv(const ZuString&)
{
    openPassiveListener(false);
}

void ZuFTPServerWorker::doQuit(const ZuString&)
{
    session.quit = true;
    reply("221 Bye");
}

// --- commands below the login gate -------------------------------------------------------------

void ZuFTPServerWorker::doCwd(const ZuString& argument)
{
    ZuString target;
    if (argument.startsWith("/")) {
        target = argument;
    } else {
        target = session.directory;
        if (!target.equals("/"))
            target += "/";
        target += argument;
    }
    bool isFolder = false;
    try {
        isFolder = existsPath(resolvePath(target, ""), 1);
    } catch (ZuException&) {
    }
    if (!isFolder) {
        replyFormat("550 Can't change directory to %s: Not a directory",
                    static_cast<const char*>(target));
        return;
    }
    // The directory the path names, as the home folder holds it: ".." at the top stays at "/",
    // so PWD never shows a place above the home.
    session.directory = normalFtpPath("/", target);
    replyFormat("250 OK. Current directory is %s", static_cast<const char*>(session.directory));
}

void ZuFTPServerWorker::doCdup(const ZuString&)
{
    int slash = session.directory.lastIndexOf('/');
    if (slash > 0)
        session.directory.truncate(static_cast<ZuULong>(slash));
    else
        session.directory = "/";
    replyFormat("250 OK. Current directory is %s", static_cast<const char*>(session.directory));
}

void ZuFTPServerWorker::doMlsd(const ZuString& argument)
{
    listDirectory(argument, true);
}

void ZuFTPServerWorker::doList(const ZuString& argument)
{
    listDirectory(argument, false);
}

void ZuFTPServerWorker::doRest(const ZuString& argument)
{
    // A position is a plain decimal number: no sign, no blanks, nothing after the digits.
    const char* text = argument;
    char* end = nullptr;
    errno = 0;
    long long offset = text[0] >= '0' && text[0] <= '9' ? std::strtoll(text, &end, 10) : -1;
    if (offset < 0 || errno != 0 || end == nullptr || *end != '\0') {
        reply("550 Invalid file position");
        return;
    }
    session.restartOffset = offset;
    replyFormat("350 Restarting at %llu. Send STORE or RETRIEVE",
                static_cast<unsigned long long>(offset));
}

void ZuFTPServerWorker::doRetr(const ZuString& argument)
{
    retrieveFile(argument, session.restartOffset, 0);
    session.restartOffset = 0;
}

void ZuFTPServerWorker::doStor(const ZuString& argument)
{
    storeFile(argument, session.restartOffset, false);
    session.restartOffset = 0;
}

void ZuFTPServerWorker::doAppe(const ZuString& argument)
{
    storeFile(argument, session.restartOffset, true);
    session.restartOffset = 0;
}

void ZuFTPServerWorker::doRnfr(const ZuString& argument)
{
    session.renameSource = argument;
    if (existsFile(argument))
        reply("350 RNFR accepted - file exists, ready for destination");
    else
        reply("550 Sorry, but that file doesn't exist");
}

void ZuFTPServerWorker::doRnto(const ZuString& argument)
{
    renameFile(session.renameSource, argument);
}

void ZuFTPServerWorker::doDele(const ZuString& argument)
{
    deleteFile(argument);
}

void ZuFTPServerWorker::doMkd(const ZuString& argument)
{
    makeDirectory(argument);
}

void ZuFTPServerWorker::doRmd(const ZuString& argument)
{
    removeDirectory(argument);
}

void ZuFTPServerWorker::doSize(const ZuString& argument)
{
    retrieveFile(argument, session.restartOffset, 1);
}

void ZuFTPServerWorker::doMdtm(const ZuString& argument)
{
    retrieveFile(argument, session.restartOffset, 2);
}
