#pragma once
// SSLCertificateLoader: what a TLS context asks of its owner (the HTTPS listener): certificates
// for host names, key pass-phrases and the context of another host name during a handshake.

#include "ZuString.h"

class SSLContext;

class SSLCertificateLoader {
public:
    // Finds (or creates) the certificate and key of host (empty: the owner's default certificate)
    // and loads them into context. False when that failed (the failure has been reported).
    virtual bool loadCertificate(SSLContext* context, const char* host) = 0;
    // The pass-phrase of the private-key file keyFile into passPhrase; false when none is given.
    virtual bool getKeyPassword(const char* keyFile, ZuString& passPhrase) = 0;
    // The context to use for a host name asked for by a client, or null to keep the current one.
    // Called on handshake threads; the result stays valid until the registry is emptied.
    virtual SSLContext* getContext(const char* host) = 0;

protected:
    ~SSLCertificateLoader() = default;
};
