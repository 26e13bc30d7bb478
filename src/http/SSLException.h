#pragma once
// SSLException: every TLS failure (contexts, certificates, keys, handshakes). Ids: -1 context not
// created, -2 certificate not read, -3 key not read, -4 key does not match; a connection's TLS
// failures carry an OpenSSL error code instead.

#include "ZuException.h"

class SSLException : public ZuException {
public:
    // A null message becomes "Unknown SSL-Error"; no system error code is recorded.
    SSLException(const char* message, int id);
};
