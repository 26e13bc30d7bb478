// The reception's answers to the commands of a session before its login, and its hand-over.

#include "ftp/FtpReception.h"

#include "access/UserDB.h"
#include "ftp/FtpProtocol.h"
#include "ftp/ZuFTPServerCFG.h"

#include <sys/epoll.h>

#include <chrono>

// The commands of the session worker's table above its login gate, answered as the worker
// answers them; everything else waits for a login or goes to a worker.
void FtpReception::execute(Waiting& w, const ZuString& line)
{
    ZuString command, argument;
    if (!FtpProtocol::splitCommand(line, command, argument)) {
        reply(w, FtpProtocol::SYNTAX_ERROR_REPLY);
    } else if (command.equals("USER")) {
        w.userName = argument;
        reply(w, ZuFormattedString("331 User %s OK. Password required",
                                   static_cast<const char*>(argument)));
    } else if (command.equals("PASS")) {
        checkLogin(w, argument);
    } else if (command.equals("PWD")) {
        // The current directory before a login is always the top.
        reply(w, "257 \"/\" is your current location");
    } else if (command.equals("SYST")) {
        reply(w, "215 Windows_NT");
    } else if (command.equals("TYPE")) {
        w.transferType = argument;
        reply(w, ZuFormattedString("200 Type set to %s", static_cast<const char*>(argument)));
    } else if (command.equals("PROT")) {
        reply(w, "200 Data protection level set to \"private\"");
    } else if (command.equals("PBSZ")) {
        reply(w, ZuFormattedString("200 PBSZ=%s", static_cast<const char*>(argument)));
    } else if (command.equals("FEAT")) {
        send(w, FtpProtocol::FEATURES);
    } else if (command.equals("AUTH")) {
        // Bytes the client sent ahead of our answer cannot be part of a clean handshake, and a
        // second AUTH would start one inside the encrypted stream.
        if (!FtpProtocol::isTlsAuth(argument) || w.socket.isSSL() ||
            w.socket.getBufferedCount() != 0) {
            reply(w, FtpProtocol::NOT_IMPLEMENTED_REPLY);
        } else {
            reply(w, "234 AUTH TLS OK.");
            w.state = Waiting::State::TLS_START;
        }
    } else if (command.equals("OPTS")) {
        reply(w, FtpProtocol::optsReply(argument, w.utf8));
    } else if (command.equals("QUIT")) {
        finish(w, "221 Bye");
    } else if (command.equals("PASV") || command.equals("EPSV") || command.equals("PORT") ||
               (settings.allowAnonymous && ZuFTPServerWorker::isCommand(command))) {
        // A data connection (or, with anonymous sessions, any command) needs a worker's state.
        handOver(w, "", line, false, false, "");
    } else if (settings.allowAnonymous) {
        reply(w, FtpProtocol::NOT_IMPLEMENTED_REPLY);
    } else {
        reply(w, FtpProtocol::LOGIN_FAILED_REPLY);
    }
}

void FtpReception::checkLogin(Waiting& w, const ZuString& password)
{
    w.state = Waiting::State::CHECKING;
    checks->post({w.id,
                  FtpProtocol::findLogin(*w.users, w.userName, settings.allowAnonymous,
                                         settings.docPath),
                  password});
}

void FtpReception::loginChecked(const FtpLoginChecks::Result& result)
{
    auto found = waiting.find(result.session);
    // Ended meanwhile (out of time, displaced, or the client went away).
    if (found == waiting.end() || found->second->state != Waiting::State::CHECKING)
        return;
    Waiting& w = *found->second;
    if (result.login == FtpProtocol::Login::FAILED) {
        // Slows down guessing; the session reads nothing meanwhile.
        w.state = Waiting::State::PAUSED;
        pauseEnds.emplace_back(Clock::now() + std::chrono::milliseconds(FAILED_LOGIN_DELAY_MS),
                               w.id);
        return;
    }
    bool user = result.login == FtpProtocol::Login::USER;
    handOver(w, "230 OK. Current directory is /", "", user, !user,
             user ? result.home : settings.docPath);
}

void FtpReception::handOver(Waiting& w, const ZuString& reply, const ZuString& line,
                            bool loggedIn, bool anonymous, const ZuString& home)
{
    ZuFTPServerWorker::Arrival arrival;
    arrival.address = w.address;
    arrival.since = w.since;
    arrival.userName = w.userName;
    arrival.loggedIn = loggedIn;
    arrival.anonymous = anonymous;
    arrival.home = home;
    arrival.utf8 = w.utf8;
    arrival.transferType = w.transferType;
    arrival.tls = w.socket.isSSL() ? tls : nullptr;
    arrival.reply = reply;
    arrival.line = line;
    // The worker's from now on: this loop no longer watches it.
    if (w.registered)
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, w.socket.getHandle(), nullptr);
    w.registered = false;
    if (!pool.handOver(w.socket, arrival)) {
        finish(w, FtpProtocol::TOO_MANY_REPLY);
        return;
    }
    // The worker holds its own copy of the socket: this one is dropped without a close.
    release(w);
}

