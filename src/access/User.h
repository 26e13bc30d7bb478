#pragma once
// User: one entry of the user file cfg/ftpuser.txt, shared by the HTTP logins, WebDAV and FTP.

#include "ZuString.h"

struct User {
    ZuString name;       // the login name, case-sensitive
    ZuString directory;  // the user's home folder
    ZuString password;   // the stored SHA-512 crypt hash ("$6$...")
};
