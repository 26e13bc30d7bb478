#pragma once
// Password checks against stored crypt(3) hashes: the SHA-512 scheme ("$6$salt$hash") used by
// every login of the server, and traditional DES crypt (13 characters, the first two being the
// salt) accepted in .htaccess user files.
//
// Hashing goes through libxcrypt's reentrant crypt_rn with a work area of its own per call, so
// every function is thread-safe. A check never matches an empty stored hash, a hash of the wrong
// scheme, a failed hash computation or a failure token ("*..."); results are compared in
// constant time.

#include "ZuString.h"

// out := the DES crypt of password with the two-character salt (13 characters). When the hash
// cannot be computed (a salt with characters outside "./0-9A-Za-z", the scheme unavailable) out is
// left untouched and false is returned; true on success.
bool cryptDES(const char* password, const char* salt, ZuString& out);

// True when storedHash is a DES crypt string (at least two characters; its first two are the
// salt) and the DES crypt of password with that salt equals the whole stored hash. A stored hash
// of fewer than two characters fails without computing anything.
bool checkPasswordDES(const char* password, const char* storedHash);

// out := the SHA-512 crypt of password with setting ("$6$" [rounds=N$] salt [$...]); out is set
// only when a result was produced. Returns whether it was set. A setting of another scheme is
// refused (false).
bool cryptSHA512(const char* password, const char* setting, ZuString& out);

// True when storedHash starts with "$6$" and the SHA-512 crypt of password, with the stored hash
// as setting, equals the stored hash byte for byte.
bool checkPasswordSHA512(const char* password, const char* storedHash);

// True when checkPasswordDES or else checkPasswordSHA512 accepts password for storedHash.
bool checkPassword(const char* password, const char* storedHash);

// The hash work of checkPassword for a name that has no hash, so that refusing an unknown name
// takes as long as refusing a wrong password: likeHash is a hash of the same store (a SHA-512
// hash with the default rounds when it is empty or null). The result is thrown away.
void spendPasswordWork(const char* password, const char* likeHash);
