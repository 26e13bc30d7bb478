// HTTP Basic authentication (RFC 7617) of one request.

#include "HTTPLogin.h"

#include "Base64.h"
#include "LoginThrottle.h"
#include "PasswordCheck.h"
#include "User.h"
#include "UserDB.h"
#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "ZuException.h"
#include "ZuFile.h"
#include "ZuString.h"
#include "ZuSystem.h"

#include <cstring>
#include <strings.h>

HTTPLogin::HTTPLogin(HTTPRequest* request, UserDB* userDB)
    : request(request), userDB(userDB)
{
    authorization = request->getHeader("AUTHORIZATION", "");
    if (authorization.length() == 0)
        return;
    // "Basic" SP token68 (RFC 7617 section 2); the scheme name is case-insensitive (RFC 9110
    // section 11.1).
    ZuString scheme;
    ZuString credentials;
    if (!authorization.split(" ", scheme, credentials, true))
        throw HTTPHeaderException("Invalid formatted Authorization header.", httpStatus(400));
    if (strcasecmp(scheme, "Basic") != 0)
        throw HTTPHeaderException("Only Basic Authorization is supported.", httpStatus(501));
    // A user-id never holds ":" (RFC 7617), the password may. Neither may hold a NUL, which
    // would cut it short where it is compared.
    ZuString decoded;
    ZuULong decodedLength = base64Decode(credentials, decoded);
    bool separated = std::memchr(decoded.getBuf(), 0, decodedLength) == nullptr
                     && decoded.split(":", user, password, true);
    decoded.fill(0);
    if (!separated)
        throw HTTPHeaderException("Invalid user/password format in Authorization header.",
                                  httpStatus(400));
}

HTTPLogin::~HTTPLogin()
{
    password.fill(0);
}

bool HTTPLogin::check(const char* realm, const char* requiredUser)
{
    if (authorization.length() == 0) {
        // While an error document is being served a second challenge would replace it.
        if (!request->httpIO->isErrorDocumentDisabled())
            challenge(realm);
        return false;
    }
    // A paused address is refused before any password work, and at once.
    if (LoginThrottle::isPaused(*request)) {
        challenge(realm);
        return false;
    }
    bool accepted = accepts(requiredUser);
    LoginThrottle::noteResult(*request, accepted);
    if (accepted) {
        // Scripts learn who logged in (RFC 3875 sections 4.1.1 and 4.1.11).
        request->remoteUser = user;
        request->authType = "Basic";
        return true;
    }
    challenge(realm);
    return false;
}

bool HTTPLogin::readAdminHash(const char* path, ZuString& hash)
{
    hash.clear();
    if (!ZuSystem::existsFile(path, false))
        return false;
    try {
        ZuFile file(path);
        ZuString line;
        while (file.readln(line, true)) {
            line.trim();
            if (line.length() != 0 && !line.startsWith("#")) {
                hash = line;
                return true;
            }
        }
    } catch (const ZuException&) {
        // An unreadable file is no password: the administrator cannot log in.
        hash.clear();
    }
    return false;
}

bool HTTPLogin::accepts(const char* requiredUser) const
{
    // The administrator's name is decided by the admin password file alone: a missing file or one
    // without a hash lets nobody in under that name (the name carries administrator rights in
    // WebDAV, so a table entry must not stand in for it).
    if (user.equals(ADMIN_USER)) {
        ZuString hash;
        if (readAdminHash(ADMIN_PASSWORD_FILE, hash))
            return checkPasswordSHA512(password, hash);
        spendPasswordWork(password, nullptr);
        return false;
    }
    const User* entry = requiredUser != nullptr && user.equals(requiredUser) && userDB != nullptr
                            ? userDB->findUser(user)
                            : nullptr;
    if (entry != nullptr)
        return checkPasswordSHA512(password, entry->password);
    // Refusing a name without an entry costs the hash work of a wrong password: the time of
    // the answer must not tell which names exist.
    spendPasswordWork(password, nullptr);
    return false;
}

void HTTPLogin::challenge(const char* realm)
{
    HTTPIO* io = request->httpIO;
    ZuFormattedString value("Basic realm=\"%s\"", realm != nullptr ? realm : "");
    io->setHeader("WWW-Authenticate", value);
    io->sendError(httpStatus(401), realm, false);
}
