#include "ZuHTTPServer.h"

#include "KeyPasswordCache.h"
#include "SSLCertificateGenerator.h"
#include "SSLContextCache.h"
#include "SSLException.h"

#include "runtime/CorvaneControl.h"
#include "runtime/ServerCFG.h"

#include "ZuCriticalSection.h"
#include "ZuFile.h"
#include "ZuMutexLocker.h"
#include "ZuStringTokenizer.h"
#include "ZuSystem.h"

#include <memory>

namespace {

constexpr ZuULong MAX_HOST_NAME = 253;  // RFC 1035 2.3.4, without the final dot

// One thread at a time looks for and creates the pairs, so two loads that both find no pair
// never write the same files at once (the second finds the first one's pair).
ZuCriticalSection creationLock;

ZuFormattedString keyFileOf(const char* name)
{
    return ZuFormattedString("cfg/ssl/key/%s.key", name);
}

ZuFormattedString certificateFileOf(const char* name)
{
    return ZuFormattedString("cfg/ssl/%s.crt", name);
}

bool hasKey(const ZuString& name)
{
    return ZuSystem::existsFile(keyFileOf(name), false);
}

// "www.example.com" <-> "example.com".
ZuString twinOf(const ZuString& name)
{
    ZuString twin;
    if (name.startsWith("www."))
        name.substring(4, twin);
    else
        twin = ZuString("www.") + name;
    return twin;
}

// A domain of the virtual-host file names host when it equals it, or when it starts with "."
// and equals host from host's first "." on (one label below the domain).
bool domainNames(const ZuString& domain, const ZuString& host)
{
    if (domain.equals(host))
        return true;
    int dot = host.indexOf(".");
    return domain.startsWith(".") && dot >= 0 &&
           domain.equals(static_cast<const char*>(host) + dot);
}

}  // namespace

ZuHTTPServer::ZuHTTPServer() : control(nullptr) {}

ZuHTTPServer::~ZuHTTPServer()
{
    stop(true, 1000);
}

void ZuHTTPServer::configure(CorvaneControl* newControl, const UniversalServerCFG& newConfig)
{
    // A handshake of the last run may still ask this listener for a context on a worker thread;
    // those lookups read the settings under the registry's lock.
    ZuMutexLocker locker(sslContextCache.getLock());
    setConfig(newConfig);
    control = newControl;
}

void ZuHTTPServer::onStart() {}

void ZuHTTPServer::onException(const ZuException& e)
{
    if (control != nullptr)
        control->logException(e, &getListenerInfo());
}

void ZuHTTPServer::onLog(const char* message)
{
    log(message, 2, &getListenerInfo());
}

void ZuHTTPServer::onConnectionLog(const char* message, int level, const ConnectionInfo& info)
{
    log(message, level, &info);
}

void ZuHTTPServer::onStop()
{
    log(ZuFormattedString("HTTP-Server stopped: Host=%s, Port=%u",
                          static_cast<const char*>(config.host), static_cast<unsigned>(config.port)),
        1, nullptr);
}

bool ZuHTTPServer::loadCertificate(SSLContext* context, const char* host)
{
    if (!config.ssl || context == nullptr)
        return false;
    ZuString name;
    return resolveCertificate(host != nullptr && host[0] != 0 ? ZuString(host) : config.host, name) &&
           loadPair(context, name);
}

bool ZuHTTPServer::getKeyPassword(const char* keyFile, ZuString& passPhrase)
{
    return keyPasswordCache.getPassword(keyFile, passPhrase);
}

SSLContext* ZuHTTPServer::getContext(const char* host)
{
    ZuString name;
    if (!toPlainHostName(host, name))
        return nullptr;
    ZuMutexLocker locker(sslContextCache.getLock());
    if (!config.ssl)
        return nullptr;
    if (SSLContext* known = sslContextCache.get(name))
        return known;
    // Registered by the name of the pair, so that every name without a pair of its own shares
    // the one "default" context: the registry never grows with names a client makes up.
    ZuString settled;
    if (!resolveCertificate(name, settled))
        return nullptr;
    if (SSLContext* known = sslContextCache.get(settled))
        return known;
    auto context = std::make_unique<SSLContext>();
    context->setLoader(this);
    if (!loadPair(context.get(), settled))
        return nullptr;
    SSLContext* loaded = context.release();
    sslContextCache.put(settled, loaded);
    return loaded;
}

bool ZuHTTPServer::toPlainHostName(const char* name, ZuString& out)
{
    if (name == nullptr)
        return false;
    ZuString lower(name);
    lower.toLowerCase();
    if (lower.length() == 0 || lower.length() > MAX_HOST_NAME || lower.indexOf("..") >= 0)
        return false;
    for (ZuULong i = 0; i < lower.length(); ++i) {
        char c = static_cast<char>(lower.charAt(i));
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!plain)
            return false;
    }
    out = lower;
    return true;
}

bool ZuHTTPServer::resolveCertificate(const ZuString& host, ZuString& name)
{
    try {
        ZuMutexLocker locker(creationLock);
        name = findCertificateName(host);
        if (name.length() == 0) {
            name = "default";
            createCertificate(name, config.host);
        } else {
            renewWithoutAltNames(name);
        }
        return true;
    } catch (ZuException& e) {
        reportFailure(e);
        return false;
    }
}

ZuString ZuHTTPServer::findCertificateName(const ZuString& host)
{
    ZuString name(host);
    bool virtualHostTried = false;
    for (;;) {
        if (hasKey(name))
            return name;
        ZuString twin = twinOf(name);
        if (hasKey(twin))
            return twin;
        if (name.equals("default"))
            return ZuString();
        if (!virtualHostTried) {
            virtualHostTried = true;
            ZuString virtualHost = findVirtualHost(host);
            name = virtualHost.length() > 0 ? virtualHost : ZuString("default");
        } else {
            name = "default";
        }
    }
}

ZuString ZuHTTPServer::findVirtualHost(const ZuString& host)
{
    const ServerCFG* serverConfig = control != nullptr ? control->getConfig() : nullptr;
    if (serverConfig == nullptr || !ZuSystem::existsFile(serverConfig->vhostFile, false))
        return ZuString();
    ZuString wanted(host);
    wanted.toLowerCase();
    ZuFile file(serverConfig->vhostFile);
    ZuString line;
    while (file.readln(line, true)) {
        line.trim('\t');
        if (line.length() == 0 || line.startsWith("#"))
            continue;
        ZuString name;
        ZuString rest;
        if (!line.split("=", name, rest, true))
            rest = line;
        ZuString domains;
        if (!rest.split(";", domains, line, true))
            domains = rest;
        ZuStringTokenizer pieces(domains, ",", true);
        if (pieces.size() == 0)
            pieces.add(domains);
        ZuString firstDomain;
        bool matched = false;
        while (pieces.hasMoreElements()) {
            ZuString domain(pieces.nextValue());
            domain.toLowerCase();
            if (firstDomain.length() == 0)
                firstDomain = domain;
            if (!matched && domain.length() > 0 && domainNames(domain, wanted))
                matched = true;
        }
        if (matched)
            return name.length() > 0 ? name : firstDomain;
    }
    return ZuString();
}

// A certificate this program made before it wrote subjectAltName entries is made again with its
// CN: browsers check only those entries, so they never accept the old one, not even once the
// user trusts it. A certificate of the user's own is never touched.
void ZuHTTPServer::renewWithoutAltNames(const ZuString& name)
{
    ZuFormattedString certificateFile = certificateFileOf(name);
    std::string commonName;
    if (!SSLCertificateGenerator::isOwnWithoutAltNames(certificateFile, commonName))
        return;
    log(ZuFormattedString("Self signed SSL certificate %s has no subjectAltName: made anew",
                          static_cast<const char*>(certificateFile)),
        1, &getListenerInfo());
    createCertificate(name, commonName.c_str());
}

void ZuHTTPServer::createCertificate(const ZuString& name, const char* commonName)
{
    ZuFormattedString certificateFile = certificateFileOf(name);
    ZuFormattedString keyFile = keyFileOf(name);
    log(ZuFormattedString("Create new self signed SSL certificate: %s",
                          static_cast<const char*>(certificateFile)),
        2, &getListenerInfo());
    int failures = SSLCertificateGenerator::create(certificateFile, keyFile, commonName);
    if (failures & SSLCertificateGenerator::KEY_FILE_FAILED)
        log(ZuFormattedString("Cannot create new SSL key: %s", static_cast<const char*>(keyFile)),
            -1, &getListenerInfo());
    if (failures & SSLCertificateGenerator::CERTIFICATE_FILE_FAILED)
        log(ZuFormattedString("Cannot create new SSL certificate: %s",
                              static_cast<const char*>(certificateFile)),
            -1, &getListenerInfo());
    if (failures != SSLCertificateGenerator::NO_FAILURE)
        throw SSLException("SSL Certificate could not been created.", -1);
}

bool ZuHTTPServer::loadPair(SSLContext* context, const ZuString& name)
{
    ZuFormattedString keyFile = keyFileOf(name);
    try {
        context->load(certificateFileOf(name), keyFile);
        return true;
    } catch (ZuException& e) {
        // A key that was not read normally means a wrong pass-phrase: ask again next time.
        if (e.getId() == -3 && keyPasswordCache.remove(keyFile))
            log(ZuFormattedString("Password for private SSL key is wrong: %s",
                                  static_cast<const char*>(keyFile)),
                -2, &getListenerInfo());
        reportFailure(e);
        return false;
    }
}

void ZuHTTPServer::reportFailure(const ZuException& e)
{
    if (control != nullptr)
        control->logException(e, &getListenerInfo());
}

void ZuHTTPServer::log(const char* message, int level, const ConnectionInfo* info)
{
    if (control != nullptr)
        control->log(message, level, info);
}
