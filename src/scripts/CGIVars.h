#pragma once
// CGIVars: the variables a script receives for one request (CGI/1.1, RFC 3875 section 4.1), made
// in one pass in two encodings: an environment block for a CGI child process and the FastCGI
// name-value pairs of a PARAMS stream.
//
// The variables, in this order: the server's own environment (only when asked for: the CGI
// gateway asks, the FastCGI client does not), the 28 fixed variables (CONTENT_LENGTH to
// FCGI_DATA_LENGTH; REMOTE_USER names the user of a login the request passed), AUTH_TYPE
// ("Basic") after such a login, one HTTP_<NAME> variable for each request header, then the request's own
// variables (HTTPRequest::environment, set by .htaccess E= flags) whose names none of the
// variables before set. Every one
// reaches both encodings; nothing is cut for size (the FastCGI client splits the pairs into as
// many PARAMS records as they need).
//
// A header reaches the script only when its name is made of letters, digits and "-" (so no two
// names map to one variable and none imitates a fixed one through "_"), and never the header
// "Proxy": HTTP_PROXY names the outgoing proxy of many HTTP libraries (httpoxy, CVE-2016-5385).
//
// Built and used by one worker thread for one request.

#include "ZuString.h"
#include "ZuTypes.h"

#include <string>

class HTTPRequest;

class CGIVars {
public:
    // An empty block and no pairs.
    CGIVars();
    // build(request, withServerEnvironment) at once.
    CGIVars(const HTTPRequest& request, bool withServerEnvironment);

    // Replaces both encodings by the variables of request. Throws ZuMemoryException on
    // exhaustion.
    void build(const HTTPRequest& request, bool withServerEnvironment);

    // The environment block: "name=value" entries, each ended by a NUL byte, closed by an empty
    // entry. Valid until the next build or the destructor.
    const char* getEnvironment() const { return block.c_str(); }
    // The FastCGI pairs (FastCGI 1.0 section 3.4: a name length of one byte below 128, else four
    // bytes with the high bit set; every value length in the four-byte form) and their length.
    const uchar* getFCGIParams() const { return reinterpret_cast<const uchar*>(pairs.data()); }
    ZuULong getFCGIParamsLength() const { return pairs.size(); }

    // The variable name of a request header (upper-cased name as stored), or false when that
    // header is not passed to scripts.
    static bool headerVariable(const char* upperName, ZuString& variable);

private:
    void add(const char* name, const char* value);
    void addFixed(const HTTPRequest& request);
    void addServerEnvironment();
    void appendLength(ZuULong length, bool shortForm);

    // Built in std::string, which grows geometrically; its terminating NUL after the last entry's
    // NUL makes the empty entry that closes the block.
    std::string block;
    std::string pairs;
};
