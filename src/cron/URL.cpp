/*
 * Cuts a URL string into its parts in one pass from left to right, without decoding or checking
 * the characters of host and path. The protocol is settled first because it supplies the default
 * port, which an explicit port then overrides.
 */
#include "cron/URL.h"

#include <cstdlib>
#include <cstring>

MalformedURLException::MalformedURLException(const char* message, int id)
    : ZuException("MalformedURLException", message, id, 0)
{
}

URL::URL(const char* text)
{
    parse(text, *this);
}

namespace {

int defaultPort(const ZuString& protocol)
{
    static const struct {
        const char* name;
        int port;
    } known[] = {{"irc", 6667}, {"http", 80}, {"ftp", 21}, {"https", 443}};
    for (const auto& entry : known) {
        if (protocol.equals(entry.name))
            return entry.port;
    }
    throw MalformedURLException("protocol not supported", 0);
}

}  // namespace

void URL::parse(const char* text, URL& url)
{
    const char* whole = text != nullptr ? text : "";
    const char* rest = whole;
    if (const char* separator = std::strstr(whole, "://")) {
        url.protocol.assign(whole, static_cast<ZuULong>(separator - whole));
        rest = separator + 3;
    } else {
        url.protocol.assign("http");
    }
    url.port = defaultPort(url.protocol);

    const char* pathSearch = rest;
    if (const char* colon = std::strchr(rest, ':')) {
        url.host.assign(rest, static_cast<ZuULong>(colon - rest));
        url.port = std::atoi(colon + 1);
        pathSearch = colon + 1;
    } else {
        const char* slash = std::strchr(rest, '/');
        url.host.assign(rest, slash != nullptr ? static_cast<ZuULong>(slash - rest)
                                               : static_cast<ZuULong>(std::strlen(rest)));
    }
    if (const char* slash = std::strchr(pathSearch, '/'))
        url.path.assign(slash + 1);
    else
        url.path.clear();
}
