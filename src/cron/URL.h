#pragma once
// URL: splits the address of a scheduled URL job into protocol, host, port and path.
//
// "https://srv/cron/run.php?x=1" gives https, srv, 443, "cron/run.php?x=1"; without "://" the
// protocol is http. The first ":" after the protocol separates host and port wherever it stands,
// so "srv/a:b" gives the host "srv/a" and port 0 (such a URL then fails to connect).

#include "ZuException.h"
#include "ZuString.h"

class MalformedURLException : public ZuException {
public:
    MalformedURLException(const char* message, int id);
};

class URL {
public:
    // Empty members, then parse(text, *this). Throws MalformedURLException as parse does.
    explicit URL(const char* text);

    // Splits text into url's members. Throws MalformedURLException "protocol not supported"
    // (id 0) for a protocol other than http, https, ftp and irc; url is then partly filled.
    static void parse(const char* text, URL& url);

    int getPort() const { return port; }
    const ZuString& getProtocol() const { return protocol; }
    // The part after the host without its leading "/", query included; empty for "http://h".
    const ZuString& getPath() const { return path; }
    const ZuString& getHost() const { return host; }

private:
    int port = 0;
    ZuString protocol;
    ZuString path;
    ZuString host;
};
