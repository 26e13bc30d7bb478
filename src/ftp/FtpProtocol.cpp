/*
 * A login takes two steps: findLogin gathers from the user table what the check needs, and
 * checkLogin then works on that candidate alone, so it can run on another thread. The command
 * helpers keep no state either: what they find goes back through their reference parameters, and
 * the caller holds it for the session.
 */
#include "ftp/FtpProtocol.h"

#include "access/PasswordCheck.h"
#include "access/UserDB.h"

#include <cstring>

namespace {

constexpr const char* VERSION = "2.0";
// A hash that no user has: a name that is not in the user table costs one hash check too.
constexpr const char* UNKNOWN_USER_HASH =
    "$6$corvanetiming$K2kTYoWnXjpnwHTDkbh20nSiD4Ja6.XN.Hs77pYv85iiT6HL4i.8Wuauqk9i1KpZePSy1/"
    "KCqzVFHVcuKhx.M0";

bool isAnonymousName(const ZuString& name)
{
    // toLowerCase() works in place, so the comparison needs its own string.
    ZuString lower(name);
    lower.toLowerCase();
    return lower.equals("anonymous") || lower.equals("ftp");
}

}  // namespace

ZuString FtpProtocol::greeting()
{
    return ZuFormattedString("220-Welcome to Corvane with FTP V%s\r\n"
                             "220 You will be disconnected after %u minutes of inactivity.\r\n",
                             VERSION, IDLE_MINUTES);
}

bool FtpProtocol::splitCommand(const ZuString& line, ZuString& command, ZuString& argument)
{
    // strlen stops at the first NUL while length() counts the whole line: "bob\0x" gives 3 against
    // 5.
    if (std::strlen(line) != line.length())
        return false;
    if (!line.split(" ", command, argument, true)) {
        command = line;
        command.trim();
        argument = "";
    }
    // Only the command is folded: "user Bob" becomes "USER" and "Bob", because an argument such as
    // a password must keep its case.
    command.toUpperCase();
    return true;
}

const char* FtpProtocol::optsReply(const ZuString& argument, bool& utf8)
{
    ZuString option, value;
    // Without a blank, value stays empty, so a bare "UTF8" ends in the last return and leaves utf8
    // alone.
    if (!argument.split(" ", option, value, true)) {
        option = argument;
        option.trim();
    }
    option.toUpperCase();
    value.toUpperCase();
    if (!option.equals("UTF8"))
        return NOT_IMPLEMENTED_REPLY;
    if (value.equals("ON")) {
        utf8 = true;
        return "200 OK, UTF-8 enabled";
    }
    if (value.equals("OFF")) {
        utf8 = false;
        return "200 OK, UTF-8 disabled";
    }
    return NOT_IMPLEMENTED_REPLY;
}

bool FtpProtocol::isTlsAuth(const ZuString& argument)
{
    return argument.equals("TLS") || argument.equals("SSL");
}

FtpProtocol::LoginCandidate FtpProtocol::findLogin(const UserDB& users, const ZuString& userName,
                                                   bool allowAnonymous, const ZuString& docPath)
{
    LoginCandidate candidate;
    // The table goes first: an entry named "ftp" needs its own password even when anonymous logins
    // are allowed.
    const User* user = users.findUser(userName);
    if (user != nullptr) {
        candidate.known = true;
        candidate.hash = user->password;
        candidate.home = user->directory.length() != 0 ? user->directory : docPath;
    } else {
        // hash and home stay empty here, so an anonymous session has to get its folder elsewhere.
        candidate.anonymous = allowAnonymous && isAnonymousName(userName);
    }
    return candidate;
}

FtpProtocol::Login FtpProtocol::checkLogin(const LoginCandidate& candidate,
                                           const ZuString& password)
{
    // For a name outside the table the outcome is ignored, so a password that matched
    // UNKNOWN_USER_HASH would log nobody in.
    bool matches = checkPasswordSHA512(
        password, candidate.known ? static_cast<const char*>(candidate.hash) : UNKNOWN_USER_HASH);
    if (candidate.known)
        return matches ? Login::USER : Login::FAILED;
    return candidate.anonymous ? Login::ANONYMOUS : Login::FAILED;
}
