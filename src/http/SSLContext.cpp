#include "SSLContext.h"

#include "SSLCertificateLoader.h"
#include "SSLContextCache.h"
#include "SSLException.h"

#include "ZuMutexLocker.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>

namespace {

// The TLS 1.2 suites, most preferred first: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305.
const char TLS12_CIPHERS[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// True when the queued OpenSSL errors say that a key does not belong to its certificate.
bool keyMismatchQueued()
{
    bool mismatch = false;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        if (ERR_GET_LIB(e) == ERR_LIB_X509 && (ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH ||
                                               ERR_GET_REASON(e) == X509_R_KEY_TYPE_MISMATCH))
            mismatch = true;
    }
    return mismatch;
}

}  // namespace

SSLContext::SSLContext() : ctx(nullptr), loader(nullptr) {}

SSLContext::~SSLContext()
{
    freeCTX();
}

void SSLContext::create()
{
    if (ctx != nullptr)
        return;
    SSL_CTX* made = SSL_CTX_new(TLS_method());
    if (made == nullptr)
        throw SSLException("Cannot create SSL Context", -1);
    // TLS 1.0 and 1.1 are broken (RFC 8996). A peer that drops the connection without a
    // close_notify is treated as an ordinary close; browsers do that all the time.
    if (SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(made);
        throw SSLException("Cannot create SSL Context", -1);
    }
    SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // TLS 1.2 offers only forward-secret AEAD suites in the server's order (RFC 9325 section
    // 4.2): no static-RSA key exchange, no CBC. TLS 1.3 keeps OpenSSL's default suites.
    if (SSL_CTX_set_cipher_list(made, TLS12_CIPHERS) != 1) {
        SSL_CTX_free(made);
        throw SSLException("Cannot create SSL Context", -1);
    }
    SSL_CTX_set_options(made, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_default_passwd_cb(made, sslPasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(made, this);
    SSL_CTX_set_tlsext_servername_callback(made, sslServerNameCallback);
    SSL_CTX_set_tlsext_servername_arg(made, this);
    ctx = made;
}

void SSLContext::load(const char* certificateFile, const char* keyFile)
{
    create();
    ERR_clear_error();
    // The chain form also takes the intermediate certificates that follow the server's own one
    // in the file; a file with one certificate loads as before.
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile) < 1)
        throw SSLException(ZuFormattedString("Cannot read public certificate. %s", certificateFile), -2);
    this->keyFile = keyFile;
    // OpenSSL 3 already compares the key with the certificate while reading it.
    bool read = SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) >= 1;
    if (!read && !keyMismatchQueued())
        throw SSLException(ZuFormattedString("Cannot read private key. %s", keyFile), -3);
    if (!read || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        throw SSLException(ZuFormattedString("Private key %s does not match the public %s certificate.",
                                             keyFile, certificateFile),
                           -4);
    }
    ERR_clear_error();
}

void SSLContext::freeCTX()
{
    if (ctx != nullptr) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
}

int sslPasswordCallback(char* buffer, int size, int /*direction*/, void* userData)
{
    auto* context = static_cast<SSLContext*>(userData);
    if (context == nullptr || context->getLoader() == nullptr || buffer == nullptr || size < 1)
        return 0;
    ZuString passPhrase;
    int copied = 0;
    // Called from inside OpenSSL: nothing may be thrown through it.
    try {
        if (context->getLoader()->getKeyPassword(context->getKeyFile(), passPhrase)) {
            // Room for the terminating NUL: OpenSSL hands over a buffer of exactly size bytes.
            ZuULong room = static_cast<ZuULong>(size - 1);
            copied = static_cast<int>(passPhrase.length() < room ? passPhrase.length() : room);
            std::memcpy(buffer, passPhrase.getBuf(), static_cast<std::size_t>(copied));
        }
    } catch (...) {
        copied = 0;
    }
    buffer[copied] = 0;
    OPENSSL_cleanse(passPhrase.getBuf(), passPhrase.length());
    return copied;
}

int sslServerNameCallback(SSL* ssl, int* /*alert*/, void* argument)
{
    if (ssl == nullptr)
        return SSL_TLSEXT_ERR_NOACK;
    auto* context = static_cast<SSLContext*>(argument);
    // The registry may be emptied by another thread: hold its lock until the connection has
    // taken its own reference to the chosen context.
    ZuMutexLocker locker(sslContextCache.getLock());
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    SSLContext* chosen = context;
    if (name != nullptr && name[0] != 0) {
        if (context == nullptr)
            return SSL_TLSEXT_ERR_NOACK;
        if (context->getLoader() != nullptr) {
            // Called from inside OpenSSL: nothing may be thrown through it.
            try {
                chosen = context->getLoader()->getContext(name);
            } catch (...) {
                chosen = nullptr;
            }
        }
        if (chosen == nullptr)
            return SSL_TLSEXT_ERR_NOACK;
    }
    if (chosen == nullptr || chosen->getCTX() == nullptr)
        return SSL_TLSEXT_ERR_NOACK;
    SSL_set_SSL_CTX(ssl, chosen->getCTX());
    return SSL_TLSEXT_ERR_OK;
}
