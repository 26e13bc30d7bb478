#pragma once
// FtpProtocol: what the FTP server says and checks the same way wherever a session is served,
// in the reception (before the login, on the listener's event loop) and in a session worker
// (after it): the greeting, the command-line split, the answers that need no session state, and
// the check of a login against the user table.

#include "ZuString.h"

class UserDB;

namespace FtpProtocol {

// The minutes of inactivity after which a session is closed, as the greeting tells them.
constexpr unsigned IDLE_MINUTES = 15;
constexpr const char* LOGIN_FAILED_REPLY = "530 Login authentication failed";
constexpr const char* LOGIN_TIMEOUT_REPLY = "421 Login time-out: closing control connection.";
// What a client hears when no session is free for it (or when it gives its place to a newcomer).
constexpr const char* TOO_MANY_REPLY = "421 Too many connections";
constexpr const char* UNAVAILABLE_REPLY = "421 Service not available, closing control connection.";
constexpr const char* NOT_IMPLEMENTED_REPLY = "502 Command not implemented";
constexpr const char* SYNTAX_ERROR_REPLY = "501 Syntax error in parameters or arguments";
// The FEAT answer (RFC 2389), line ends included.
constexpr const char* FEATURES = "211-Extensions supported:\r\n"
                                 " MLSD\r\n"
                                 " REST STREAM\r\n"
                                 " UTF8\r\n"
                                 " AUTH TLS\r\n"
                                 " PROT\r\n"
                                 " PBSZ\r\n"
                                 " SIZE\r\n"
                                 " MDTM\r\n"
                                 "211 End.\r\n";

// The two-line greeting, line ends included.
ZuString greeting();

// Splits a command line at its first blank into the upper-cased command and the argument, both
// trimmed; a line without a blank is all command. False (nothing split) when the line holds a
// NUL byte: it would cut the command short of what the client sent (a user name "bob\0x" would
// log in as bob), so the whole line is refused with SYNTAX_ERROR_REPLY.
bool splitCommand(const ZuString& line, ZuString& command, ZuString& argument);

// The answer to OPTS with argument (only UTF8 ON and OFF are known): sets utf8 and returns the
// reply, or NOT_IMPLEMENTED_REPLY and leaves utf8 as it was.
const char* optsReply(const ZuString& argument, bool& utf8);

// AUTH's argument names a TLS switch (exactly "TLS" or "SSL"; case matters).
bool isTlsAuth(const ZuString& argument);

// The outcome of a PASS.
enum class Login {
    USER,       // a user of the table with the right password
    ANONYMOUS,  // an anonymous name that is not in the table, with allowAnonymous set
    FAILED
};

// What a PASS for a user name is checked against, taken from the user table, so that the
// costly check needs no table.
struct LoginCandidate {
    bool known = false;      // the name is in the table
    bool anonymous = false;  // an anonymous name ("anonymous", "ftp", any case; RFC 1635) that is
                             // not in the table, with allowAnonymous set
    ZuString hash;           // known: the stored hash
    ZuString home;           // known: the entry's folder, or docPath when it names none
};

// The candidate for userName in users.
LoginCandidate findLogin(const UserDB& users, const ZuString& userName, bool allowAnonymous,
                         const ZuString& docPath);

// Checks password for candidate (a SHA-512 crypt check: milliseconds of CPU). Every name costs
// one hash check, also one that is not in the table, so the time of the answer does not tell
// which names exist; only the anonymous names work anonymously, so the replies do not tell it
// either. Thread-safe.
Login checkLogin(const LoginCandidate& candidate, const ZuString& password);

}  // namespace FtpProtocol
