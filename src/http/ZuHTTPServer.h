#pragma once
// ZuHTTPServer: the listener of an HTTP or HTTPS port. It reports its events to the control
// interface and is the certificate loader of its TLS contexts: it finds the certificate and key of
// a host name under cfg/ssl, creates a self-signed "default" pair when there is none, asks for key
// pass-phrases through keyPasswordCache, and hands out per-host contexts from sslContextCache
// for server-name indication.
//
// Certificate files (relative to the program folder): cfg/ssl/<name>.crt and
// cfg/ssl/key/<name>.key, where name is the host name, its "www." twin, the virtual host whose
// domain list names the host, or "default".

#include "UniversalServer.h"

#include "ZuString.h"

class CorvaneControl;

class ZuHTTPServer : public UniversalServer {
public:
    // No control, default settings.
    ZuHTTPServer();
    // Stops a running listener (joined for a second).
    ~ZuHTTPServer() override;

    // The listener's settings (setConfig, which empties the worker table) and the control
    // interface (not owned; null reports nothing).
    void configure(CorvaneControl* control, const UniversalServerCFG& config);

    // SSLCertificateLoader. loadCertificate: for an HTTPS listener, finds the pair of host (empty:
    // the configured host) by the lookup order above, creates the "default" pair when none
    // exists, and loads it into context; false (after logging why) when that failed or the
    // listener is plain. getKeyPassword: the cached or asked pass-phrase of keyFile.
    // getContext: the registered context for a client's host name, loading it on first use;
    // null for a name that is not a plain host name (letters, digits, "-" and "."; no "..";
    // at most 253 characters) or whose pair cannot be loaded. Names without a pair of their own
    // share the registry's one "default" context. Thread-safe.
    bool loadCertificate(SSLContext* context, const char* host) override;
    bool getKeyPassword(const char* keyFile, ZuString& passPhrase) override;
    SSLContext* getContext(const char* host) override;

    // The lower-cased host name when it is a plain host name (see getContext), else false.
    static bool toPlainHostName(const char* name, ZuString& out);

protected:
    void onStart() override;
    void onException(const ZuException& e) override;
    void onLog(const char* message) override;
    void onConnectionLog(const char* message, int level, const ConnectionInfo& info) override;
    void onStop() override;

private:
    // The certificate name the lookup settles on for host, creating the "default" pair when no
    // pair is found and making a found pair anew when it is a self-made one without
    // subjectAltName. False (after logging why) when that failed.
    bool resolveCertificate(const ZuString& host, ZuString& name);
    // The name whose key file exists: host, its twin, its virtual host, their twins, "default"
    // or "www.default"; empty when there is none.
    ZuString findCertificateName(const ZuString& host);
    // The virtual host whose domain list names host ("" when none or no file).
    ZuString findVirtualHost(const ZuString& host);
    // Creates the self-signed pair of name for commonName (logging each file that fails); throws
    // SSLException "SSL Certificate could not been created." (-1) when a file could not be
    // written.
    void createCertificate(const ZuString& name, const char* commonName);
    // Makes the pair of name anew, with the same CN, when its certificate is a self-made one
    // without subjectAltName (SSLCertificateGenerator::isOwnWithoutAltNames).
    void renewWithoutAltNames(const ZuString& name);
    // Loads the pair of name into context; false (after logging why) when that failed.
    bool loadPair(SSLContext* context, const ZuString& name);
    void reportFailure(const ZuException& e);
    void log(const char* message, int level, const ConnectionInfo* info);

    CorvaneControl* control;
};
