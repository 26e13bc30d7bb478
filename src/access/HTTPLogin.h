#pragma once
// HTTPLogin: HTTP Basic authentication (RFC 7617) of one request. The constructor parses the
// Authorization header; check() decides the login against the user table or, for the
// administrator name "cvadmin", against the admin panel's password file cvadmin/cfg/login.txt
// (relative to the current directory, the program folder), and otherwise answers 401 with a
// Basic challenge.
//
// Lives on the worker's stack for one request; it does not own the request or the user table.

#include "ZuString.h"

class HTTPRequest;
class UserDB;

class HTTPLogin {
public:
    // The administrator's login name and password file (its first line that, trimmed, is neither
    // empty nor starts with "#" holds the SHA-512 crypt hash).
    static constexpr const char* ADMIN_USER = "cvadmin";
    static constexpr const char* ADMIN_PASSWORD_FILE = "cvadmin/cfg/login.txt";

    // Reads the request header "AUTHORIZATION" and parses "Basic <base64 of user:password>".
    // No header: user and password stay empty. Throws HTTPHeaderException
    //   400 "Invalid formatted Authorization header." (no space after the scheme),
    //   501 "Only Basic Authorization is supported." (another scheme),
    //   400 "Invalid user/password format in Authorization header." (no ":" in the credentials).
    // request must have its httpIO set for check(); userDB may be null (an empty table).
    HTTPLogin(HTTPRequest* request, UserDB* userDB);
    // Wipes the password text before its memory is freed.
    ~HTTPLogin();
    HTTPLogin(const HTTPLogin&) = delete;
    HTTPLogin& operator=(const HTTPLogin&) = delete;

    // The user name sent ("" without an Authorization header).
    const ZuString& getUser() const { return user; }

    // True when the login is accepted: the administrator with the password of the admin file
    // (whatever requiredUser is), or requiredUser itself (exact name) with the password of its
    // table entry; the request's remoteUser and authType ("Basic") then name the login.
    // Otherwise sets "WWW-Authenticate: Basic realm=\"<realm>\"", sends the 401
    // error page with the realm as detail and returns false; without an Authorization header
    // while an error document is being served nothing is sent. Every checked login counts in
    // LoginThrottle; while the client's address is paused the 401 is answered without a check.
    // Socket failures of the answer are passed on (ZuSocketException).
    bool check(const char* realm, const char* requiredUser);

    // hash := the administrator's hash from path; false (hash empty) when the file is missing,
    // unreadable or holds no qualifying line.
    static bool readAdminHash(const char* path, ZuString& hash);

private:
    bool accepts(const char* requiredUser) const;
    void challenge(const char* realm);

    HTTPRequest* request;
    UserDB* userDB;
    ZuString authorization;
    ZuString user;
    ZuString password;
};
