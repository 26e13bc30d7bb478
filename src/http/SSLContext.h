#pragma once
// SSLContext: one OpenSSL server context (SSL_CTX) with its certificate and private key. Every
// HTTPS listener owns a default context; the contexts of other host names live in SSLContextCache.
// A context asks its loader for key pass-phrases while loading a key and for the context of the
// host name a client asks for (server-name indication) during a handshake.
//
// A loaded context is not changed any more, so connections on several threads share it.

#include "ZuString.h"

#include <openssl/ssl.h>

class SSLCertificateLoader;

class SSLContext {
public:
    // Empty: no OpenSSL context, no loader, no key file.
    SSLContext();
    // Frees the OpenSSL context.
    ~SSLContext();
    SSLContext(const SSLContext&) = delete;
    SSLContext& operator=(const SSLContext&) = delete;

    // Makes the OpenSSL context (TLS 1.2 at least, an unexpected EOF counts as a close) with the
    // pass-phrase and server-name callbacks bound to this object. Does nothing when one exists.
    // Throws SSLException "Cannot create SSL Context" (id -1).
    void create();
    // create(), then loads the PEM certificate (chain) and private key and checks that they match.
    // Throws SSLException: "Cannot read public certificate. %s" (-2), "Cannot read private key.
    // %s" (-3, also for a wrong or refused pass-phrase), "Private key %s does not match the
    // public %s certificate." (-4). What was loaded before the failing step stays loaded.
    void load(const char* certificateFile, const char* keyFile);
    // Frees the OpenSSL context (connections still using it keep their own reference).
    void freeCTX();

    void setLoader(SSLCertificateLoader* loader) { this->loader = loader; }
    SSLCertificateLoader* getLoader() const { return loader; }
    // The key file given to the last load() that got that far.
    const ZuString& getKeyFile() const { return keyFile; }
    // The OpenSSL context, null before create().
    SSL_CTX* getCTX() const { return ctx; }

private:
    SSL_CTX* ctx;
    SSLCertificateLoader* loader;
    ZuString keyFile;
};

// OpenSSL pass-phrase callback; userData is the SSLContext. Asks the context's loader for the
// pass-phrase of its key file and copies at most size - 1 bytes of it, NUL-terminated; returns
// the number copied, 0 when there is no context, no loader or no answer.
int sslPasswordCallback(char* buffer, int size, int direction, void* userData);

// OpenSSL server-name callback; argument is the listener's SSLContext. Switches the connection to
// the context the loader gives for the requested name (SSL_TLSEXT_ERR_OK); a request without a
// name keeps the listener's context (OK); a name without a context of its own is not
// acknowledged (SSL_TLSEXT_ERR_NOACK) and the handshake goes on with the listener's context.
int sslServerNameCallback(SSL* ssl, int* alert, void* argument);
