// The session worker's life cycle, the session and the command table (RFC 959, with the
// extensions of RFC 2389 FEAT, RFC 2428 EPSV, RFC 3659 REST/SIZE/MDTM/MLSD and RFC 4217 AUTH TLS).

#include "ftp/ZuFTPServerWorker.h"

#include "ftp/FtpPath.h"
#include "ftp/FtpProtocol.h"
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

constexpr const char* CERTIFICATE_FILE = "cfg/ssl/ftp_server.crt";
constexpr const char* KEY_FILE = "cfg/ssl/key/ftp_server.key";
constexpr ZuULong IDLE_MS = FtpProtocol::IDLE_MINUTES * 60 * 1000;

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

bool ZuFTPServerWorker::isCommand(const ZuString& command)
{
    for (const Command& entry : COMMANDS)
        if (command.equals(entry.name))
            return true;
    return false;
}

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
      arrived(false),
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
    Arrival fresh;
    fresh.address = addressKey(socket);
    fresh.since = std::chrono::steady_clock::now();
    return take(socket, fresh, false);
}

bool ZuFTPServerWorker::assign(const UniversalSocket& socket, const Arrival& arrival)
{
    return take(socket, arrival, true);
}

bool ZuFTPServerWorker::take(const UniversalSocket& socket, const Arrival& arrival, bool greeted)
{
    if (busy || stopRequested)
        return false;
    controlConnection.closeConnection(true);
    controlConnection = socket;
    controlSocket = &controlConnection;
    clientAddress = arrival.address;
    sessionStart = arrival.since;
    this->arrival = arrival;
    arrived = greeted;
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        controlWake = socket;
        loggedIn = arrival.loggedIn || arrival.anonymous;
        loginEnded = false;
    }
    busy = true;
    wakeUp.signal();
    return true;
}

void ZuFTPServerWorker::endLogin()
{
    std::lock_guard<std::mutex> guard(wakeLock);
    // A PASS on its way when the time is over does not log in (markLoggedIn).
    if (loggedIn || loginEnded)
        return;
    loginEnded = true;
    // The reading side only: the session's next read ends, and its reply still goes out.
    if (controlWake.getHandle() != ZU_INVALID_SOCKET)
        ::shutdown(controlWake.getHandle(), SHUT_RD);
    loginChange.notify_all();
}

void ZuFTPServerWorker::cutOff()
{
    std::lock_guard<std::mutex> guard(wakeLock);
    if (loginEnded && !loggedIn && controlWake.getHandle() != ZU_INVALID_SOCKET)
        ::shutdown(controlWake.getHandle(), SHUT_RDWR);
}

void ZuFTPServerWorker::setIdle()
{
    std::lock_guard<std::mutex> guard(wakeLock);
    busy = false;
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
        if (arrived) {
            if (takeArrival())
                commandLoop();
        } else {
            ZuString peer, port;
            controlConnection.getPeerName(peer, port);
            log(ZuFormattedString("FTP-Client connected: %s", static_cast<const char*>(peer)), 2);
            if (openSession(controlConnection))
                commandLoop();
        }
    } catch (ZuException& e) {
        try {
            if (loginEnded)
                reply(FtpProtocol::LOGIN_TIMEOUT_REPLY);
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

void ZuFTPServerWorker::commandLoop()
{
    ZuString line;
    for (;;) {
        bool complete = controlSocket->readln(line, MAX_LINE_BYTES);
        if (loginEnded) {
            reply(FtpProtocol::LOGIN_TIMEOUT_REPLY);
            return;
        }
        if (!complete || !executeCommand(line))
            return;
    }
}

bool ZuFTPServerWorker::takeArrival()
{
    arrived = false;
    session = Session();
    session.home = settings->docPath;
    session.userName = arrival.userName;
    session.loggedIn = arrival.loggedIn;
    if (arrival.loggedIn)
        session.home = arrival.home;
    session.utf8 = arrival.utf8;
    session.transferType = arrival.transferType;
    session.tls = arrival.tls != nullptr;
    session.tlsContext = arrival.tls;
    // The login was checked against the file as the reception read it; this table serves later
    // logins of the session. A file that cannot be read now leaves them none.
    try {
        session.users.load(userFile, settings->docPath);
    } catch (ZuException& e) {
        if (serverControl != nullptr)
            serverControl->logException(e, nullptr);
    }
    controlConnection.setNonBlocking(false);
    controlConnection.setRecvTimeout(IDLE_MS);
    controlConnection.setSendTimeout(IDLE_MS);
    if (arrival.reply.length() != 0)
        reply(arrival.reply);
    return arrival.line.length() == 0 || executeCommand(arrival.line);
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
        reply(FtpProtocol::UNAVAILABLE_REPLY);
        return false;
    }
    controlConnection.setRecvTimeout(IDLE_MS);
    // A client that stops reading must not hold the worker in a write for ever.
    controlConnection.setSendTimeout(IDLE_MS);
    controlSocket->write(FtpProtocol::greeting());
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
    ZuString command, argument;
    if (!FtpProtocol::splitCommand(line, command, argument)) {
        reply(FtpProtocol::SYNTAX_ERROR_REPLY);
        return true;
    }

    bool gateTested = false;
    for (const Command& entry : COMMANDS) {
        if (entry.needsLogin && !gateTested) {
            gateTested = true;
            if (!settings->allowAnonymous && !session.loggedIn) {
                reply(FtpProtocol::LOGIN_FAILED_REPLY);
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
    reply(FtpProtocol::NOT_IMPLEMENTED_REPLY);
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
    FtpProtocol::LoginCandidate candidate = FtpProtocol::findLogin(
        session.users, session.userName, settings->allowAnonymous, settings->docPath);
    FtpProtocol::Login login = FtpProtocol::checkLogin(candidate, argument);
    session.loggedIn = false;
    if (login != FtpProtocol::Login::FAILED) {
        if (!markLoggedIn())
            return;
        if (login == FtpProtocol::Login::USER) {
            session.loggedIn = true;
            session.home = candidate.home;
        }
        replyFormat("230 OK. Current directory is %s",
                    static_cast<const char*>(session.directory));
        return;
    }
    pauseAfterFailedLogin();
    reply(FtpProtocol::LOGIN_FAILED_REPLY);
}

bool ZuFTPServerWorker::markLoggedIn()
{
    // A session whose login time ran out while its PASS was on the way stays ended.
    std::lock_guard<std::mutex> guard(wakeLock);
    if (loginEnded)
        return false;
    loggedIn = true;
    return true;
}

// Slows down guessing. The stop of the server ends the pause early, and so does the end of the
// session before its login, so that a session out of time frees its worker at once.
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
    controlSocket->write(FtpProtocol::FEATURES);
}

void ZuFTPServerWorker::doAuth(const ZuString& argument)
{
    if (!FtpProtocol::isTlsAuth(argument) || controlConnection.isSSL() ||
        controlConnection.getBufferedCount() != 0) {
        // A second AUTH inside TLS would start a handshake inside the encrypted stream, and
        // bytes the client sent ahead of our reply cannot be part of a clean handshake.
        reply(FtpProtocol::NOT_IMPLEMENTED_REPLY);
        return;
    }
    session.tls = true;
    session.tlsContext = &tlsContext;
    reply("234 AUTH TLS OK.");
    controlConnection.createSSL(&tlsContext);
    controlConnection.initFrom(controlConnection, 1);
    if (!controlConnection.acceptSSL())
        throw ZuSocketException("Cannot accept SSL connection.", -1);
}

void ZuFTPServerWorker::doOpts(const ZuString& argument)
{
    reply(FtpProtocol::optsReply(argument, session.utf8));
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
