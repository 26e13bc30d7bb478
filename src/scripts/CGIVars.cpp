/*
 * Turns one request into the variables its script sees, writing two encodings side by side so that
 * both come from one set of values. A build runs in a fixed order: the server's environment if
 * asked for, the fixed variables, the accepted request headers, then the request's own variables.
 * That order decides who wins a name, since an own variable is dropped when a fixed or header
 * variable holds it. Apart from the server's environment, everything passes through one routine
 * that appends to both buffers.
 */
#include "CGIVars.h"

#include "http/HTTPRequest.h"
#include "runtime/CorvaneControl.h"
#include "runtime/ProductInfo.h"
#include "runtime/ServerCFG.h"

#include <cstring>
#include <string>
#include <unordered_set>

extern char** environ;

namespace {

// A negative length, as for a body of unknown size, becomes "0", so -1 never reaches a script as a
// number.
std::string decimal(std::int64_t n)
{
    return std::to_string(n < 0 ? 0 : n);
}

// PATH_TRANSLATED: the folder of the script file followed by PATH_INFO, for a request that
// names a script; empty otherwise.
ZuString pathTranslated(const HTTPRequest& request)
{
    if (request.scriptExtension.length() == 0)
        return ZuString();
    const char* file = request.scriptFile;
    const char* end = nullptr;
    for (const char* p = file; *p != 0; ++p) {
        if (*p == '/' || *p == '\\')
            end = p;
    }
    // The last separator is left out of the folder: "/srv/app/run.php" with PATH_INFO "/a/b" gives
    // "/srv/app/a/b".
    ZuString folder(file, end != nullptr ? static_cast<ZuULong>(end - file) : 0);
    folder.append(request.pathInfo);
    return folder;
}

const char* serverAdmin(const HTTPRequest& request)
{
    // A missing control or configuration yields an empty string, not null, because add measures
    // its value with strlen.
    const ServerCFG* config = request.control != nullptr ? request.control->getConfig() : nullptr;
    return config != nullptr ? static_cast<const char*>(config->serverAdmin) : "";
}

}  // namespace

CGIVars::CGIVars() = default;

CGIVars::CGIVars(const HTTPRequest& request, bool withServerEnvironment)
{
    build(request, withServerEnvironment);
}

void CGIVars::build(const HTTPRequest& request, bool withServerEnvironment)
{
    // Both buffers are emptied first, since everything below only appends; a second build would
    // otherwise carry over the previous request's variables.
    block.clear();
    pairs.clear();
    block.reserve(4096);
    if (withServerEnvironment)
        addServerEnvironment();
    addFixed(request);

    // Names the request's own variables may not take over.
    const RequestVariables& variables = request.environment;
    bool ownVariables = variables.size() > 0;
    // Filled only when the request has own variables to check. It holds copies of the names, as
    // the buffer variable is overwritten for each header.
    std::unordered_set<std::string> taken;
    if (ownVariables) {
        // This list must follow addFixed: a name added there but not here could be sent a second
        // time with a value from the request's own variables. AUTH_TYPE is listed even when no
        // login took place, so a rewrite rule cannot make a request look logged in.
        for (const char* name : {"CONTENT_LENGTH", "CONTENT_TYPE", "DOCUMENT_ROOT",
                                 "GATEWAY_INTERFACE", "PATH_INFO", "PATH_TRANSLATED",
                                 "QUERY_STRING", "REMOTE_IDENT", "REMOTE_ADDR", "REMOTE_PORT",
                                 "REMOTE_HOST", "REMOTE_USER", "REQUEST_METHOD", "REQUEST_URI",
                                 "SCRIPT_FILENAME", "SCRIPT_NAME", "SERVER_ADDR", "SERVER_PORT",
                                 "SERVER_NAME", "SERVER_PROTOCOL", "HTTPS", "SERVER_SIGNATURE",
                                 "SERVER_SOFTWARE", "SERVER_ADMIN", "PHP_SELF",
                                 "FCGI_DATA_LENGTH", "AUTH_TYPE"})
            taken.insert(name);
    }
    ZuString variable;
    while (request.headers.hasMoreElements()) {
        // After a false result variable may hold half a name, so it is used only on success.
        if (!headerVariable(request.headers.getCurrentKey(), variable))
            continue;
        add(variable, request.headers.getCurrentValue());
        if (ownVariables)
            taken.insert(static_cast<const char*>(variable));
    }
    if (!ownVariables)
        return;
    while (variables.hasMoreElements()) {
        const char* name = variables.getCurrentKey();
        // A "=" in the name would move the split in the block: name "A=B" with value "x" would be
        // read as A with value "B=x".
        if (*name != 0 && std::strchr(name, '=') == nullptr && taken.count(name) == 0)
            add(name, variables.getCurrentValue());
    }
}

// The 28 fixed variables in their order, then AUTH_TYPE after a login; SCRIPT_NAME and
// SCRIPT_FILENAME appear twice, as PHP's CGI front end has always received them.
void CGIVars::addFixed(const HTTPRequest& request)
{
    // Kept in a local because CONTENT_LENGTH and FCGI_DATA_LENGTH both send this same text.
    std::string contentLength = decimal(request.contentLength);
    ZuString translated = pathTranslated(request);
    // After a rewrite REQUEST_URI comes from originalURI, while SCRIPT_NAME and PHP_SELF still
    // come from scriptURI.
    const char* requestURI = request.rewritten != 0 ? request.originalURI : request.uri;
    add("CONTENT_LENGTH", contentLength.c_str());
    add("CONTENT_TYPE", request.contentType);
    add("DOCUMENT_ROOT", request.documentRoot);
    add("GATEWAY_INTERFACE", "CGI/1.1");
    add("PATH_INFO", request.pathInfo);
    add("PATH_TRANSLATED", translated);
    add("QUERY_STRING", request.query);
    add("REMOTE_IDENT", "");
    add("REMOTE_ADDR", request.remoteAddr);
    add("REMOTE_PORT", request.remotePort);
    add("REMOTE_HOST", request.remoteHost);
    add("REMOTE_USER", request.remoteUser);
    add("REQUEST_METHOD", request.method);
    add("REQUEST_URI", requestURI);
    add("SCRIPT_FILENAME", request.scriptFile);
    add("SCRIPT_NAME", request.scriptURI);
    add("SERVER_ADDR", request.serverAddr);
    add("SERVER_PORT", request.serverPort);
    add("SERVER_NAME", request.serverName);
    add("SERVER_PROTOCOL", request.protocol);
    // Sent on plain connections too, with an empty value, so a script has to test the value and
    // not merely whether the variable exists.
    add("HTTPS", request.https ? "On" : "");
    add("SERVER_SIGNATURE", "");
    add("SERVER_SOFTWARE", PRODUCT_BANNER);
    add("SERVER_ADMIN", serverAdmin(request));
    add("PHP_SELF", request.scriptURI);
    add("SCRIPT_NAME", request.scriptURI);
    add("SCRIPT_FILENAME", request.scriptFile);
    add("FCGI_DATA_LENGTH", contentLength.c_str());
    // RFC 3875 section 4.1.1: set when the request passed a login (git http-backend, for one,
    // accepts a push only from a known user).
    if (request.authType.length() > 0)
        add("AUTH_TYPE", request.authType);
}

// The server's environment goes only into the block: a FastCGI application has its own.
void CGIVars::addServerEnvironment()
{
    // Entries already have the form "name=value" and are copied unchanged; a null environ simply
    // adds nothing.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        block.append(*entry);
        block.push_back(0);
    }
}

bool CGIVars::headerVariable(const char* upperName, ZuString& variable)
{
    // The comparison is case-sensitive and comes before the folding below, so it counts on the key
    // being stored in upper case.
    if (*upperName == 0 || std::strcmp(upperName, "PROXY") == 0)
        return false;
    // "ACCEPT-LANGUAGE" becomes "HTTP_ACCEPT_LANGUAGE".
    variable = "HTTP_";
    for (const char* p = upperName; *p != 0; ++p) {
        char c = *p;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c == '-')
            c = '_';
        else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
        variable.append(c);
    }
    return true;
}

// Neither argument may be null. "HTTPS" with "On" adds the 9 bytes "HTTPS=On" and NUL to the
// block, and 12 bytes to the pairs: 05, then 80 00 00 02, then "HTTPSOn". Both lengths must
// precede both texts, as the pairs have no separators.
void CGIVars::add(const char* name, const char* value)
{
    ZuULong nameLength = std::strlen(name);
    ZuULong valueLength = std::strlen(value);
    block.append(name, nameLength);
    block.push_back('=');
    block.append(value, valueLength);
    block.push_back(0);
    appendLength(nameLength, true);
    appendLength(valueLength, false);
    pairs.append(name, nameLength);
    pairs.append(value, valueLength);
}

// A length below 128 in one byte when the short form is allowed (names), else four bytes,
// big-endian, with the highest bit set.
void CGIVars::appendLength(ZuULong length, bool shortForm)
{
    if (shortForm && length < 128) {
        pairs.push_back(static_cast<char>(length));
        return;
    }
    // The top bit marks the long form, which leaves 31 bits for the length: 300 becomes 80 00 01
    // 2C.
    pairs.push_back(static_cast<char>(((length >> 24) & 0x7F) | 0x80));
    pairs.push_back(static_cast<char>((length >> 16) & 0xFF));
    pairs.push_back(static_cast<char>((length >> 8) & 0xFF));
    pairs.push_back(static_cast<char>(length & 0xFF));
}
