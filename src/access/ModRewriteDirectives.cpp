// The .htaccess engine's non-rewriting directives: Basic authentication against a user file
// (Require, AuthUserFile, AuthName), ErrorDocument, Redirect and RedirectMatch, Header, and the
// <FilesMatch> blocks that limit them to file names.

#include "ModRewrite.h"

#include "Base64.h"
#include "LoginThrottle.h"
#include "PasswordCheck.h"
#include "RewriteEnvironment.h"

#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/URIHelpers.h"
#include "runtime/CorvaneControl.h"

#include "ZuDirectoryEntries.h"
#include "ZuException.h"
#include "ZuFile.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <unordered_map>

namespace {

// True at most once per RewriteRegex::LIMIT_NOTICE_INTERVAL for the rule named by key (its file,
// line and directive) in the whole process: every thread that answers requests parses its own
// copy of a .htaccess file, with its own compiled patterns.
bool takeRuleNotice(const std::string& key)
{
    static std::mutex lock;
    static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> guard(lock);
    auto it = last.find(key);
    if (it != last.end() && now - it->second < RewriteRegex::LIMIT_NOTICE_INTERVAL)
        return false;
    if (last.size() >= 4096)
        last.clear();
    last[key] = now;
    return true;
}

// The response object writes its header block through this hook; installing it when the program
// starts means no worker can ever run without it, and no thread changes it later.
[[maybe_unused]] const bool headerHookInstalled =
    (HTTPIO::setHeaderDirectiveHook(&ModRewrite::applyHeaders), true);

// A header field name is a token (RFC 9110 section 5.1).
bool isHeaderName(const char* name)
{
    if (*name == '\0')
        return false;
    for (const char* p = name; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                     || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!token)
            return false;
    }
    return true;
}

// A field value must not break the header block (RFC 9110 section 5.5): no CR, LF or NUL (a C
// text cannot hold NUL).
bool isHeaderValue(const char* value)
{
    return std::strpbrk(value, "\r\n") == nullptr;
}

// "X-FORWARDED-FOR" -> "X-Forwarded-For".
ZuString titleCase(const char* upperName)
{
    ZuString name(upperName);
    uchar* p = name.getBuf();
    bool first = true;
    for (ZuULong i = 0; i < name.length(); ++i) {
        uchar c = p[i];
        if (first && c >= 'a' && c <= 'z')
            p[i] = static_cast<uchar>(c - 'a' + 'A');
        else if (!first && c >= 'A' && c <= 'Z')
            p[i] = static_cast<uchar>(c - 'A' + 'a');
        first = c == '-';
    }
    return name;
}

void logProblem(HTTPIO& response, HTTPRequest* request, const std::string& text, int level = -1)
{
    if (request == nullptr || request->control == nullptr)
        return;
    request->control->log(text.c_str(), level, response.getConnectionInfo());
}

std::string recordText(const ModRewrite::SRewriteChache& entry, const ModRewrite::SRewrite& record,
                       const char* text)
{
    return std::string(static_cast<const char*>(entry.path)) + " (Line "
           + std::to_string(record.line) + "): " + text;
}

}  // namespace

// ---- authentication and error documents -------------------------------------------------------

int ModRewrite::checkAuth(HTTPRequest& request)
{
    auth.authUserFile.clear();
    auth.authName.clear();
    auth.authUser.clear();
    challengeRealm.clear();
    logNotices(request);
    registerErrorDocuments(request);
    runSetEnvIf(request);
    return decideAccess(request);
}

// What the parser passed over in a file is told once per parse, with the first request that
// uses it.
void ModRewrite::logNotices(HTTPRequest& request)
{
    for (int i = 0; i < activeCount; ++i) {
        SRewriteChache& entry = *active[i];
        if (entry.noticesLogged)
            continue;
        entry.noticesLogged = true;
        // Notices, not errors: what is skipped changes nothing that protects.
        for (const std::string& notice : entry.notices) {
            if (request.httpIO != nullptr)
                logProblem(*request.httpIO, &request, notice, 2);
        }
    }
}

bool ModRewrite::isListingOff() const
{
    for (int i = 0; i < activeCount; ++i) {
        if (active[i]->listingOff)
            return true;
    }
    return false;
}

bool ModRewrite::matchFilesMatch(HTTPRequest& request, const SRewriteChache& entry,
                                 SRewrite& record)
{
    const char* fileName = request.fileName;
    record.filesMatchState = 0;
    if (record.wildcard) {
        bool matched = ZuDirectoryEntries::matchesPattern(record.args[1], fileName);
        record.filesMatchState = matched ? 2 : 1;
        return matched;
    }
    ZuString error;
    RewriteMatcher::Result r =
        matcher.match(*record.regex, fileName, std::strlen(fileName), nullptr, error);
    if (r == RewriteMatcher::FAILED)
        throwRecordError(&entry, record, "FilesMatch", error);
    if (r == RewriteMatcher::LIMIT)
        noteMatchLimit(request, &entry, record, "FilesMatch", error);
    record.filesMatchState = r == RewriteMatcher::MATCH ? 2 : 1;
    return r == RewriteMatcher::MATCH;
}

// Require valid-user and Require user: the Basic credentials of the request against the user
// file in force. ACCESS_GRANTED (the user is remembered), or ACCESS_NO_USER when they are missing
// or refused. While an error document is served, its own request is not asked for a login.
int ModRewrite::checkCredentials(HTTPRequest& request, const SRewrite& record)
{
    bool userMode = record.accessMode == REQUIRE_USER;
    const char* header = request.getHeader("AUTHORIZATION", nullptr);
    if (header == nullptr)
        return request.httpIO->isErrorDocumentDisabled() ? ACCESS_GRANTED : ACCESS_NO_USER;
    // A paused address is refused before any password work, and at once.
    if (LoginThrottle::isPaused(request))
        return ACCESS_NO_USER;
    ZuFile file(auth.authUserFile);

    // Basic credentials (RFC 7617): "Basic" and the Base64 form of "user:password".
    ZuString raw(header);
    ZuString scheme;
    ZuString encoded;
    if (!raw.split(" ", scheme, encoded, true))
        throw HTTPHeaderException("Invalid formatted Authorization header.",
                                  HTTP_STATUS_BAD_REQUEST);
    if (strcasecmp(scheme, "Basic") != 0)
        throw HTTPHeaderException("Only Basic Authorization is supported.", httpStatus(501));
    ZuString decoded;
    ZuULong decodedLength = base64Decode(encoded, decoded);
    ZuString user;
    ZuString password;
    // A NUL would cut the name or the password short where they are compared: refused.
    bool split = std::memchr(decoded.getBuf(), 0, decodedLength) == nullptr
                 && decoded.split(":", user, password, true);
    decoded.fill(0);
    if (!split)
        throw HTTPHeaderException("Invalid user/password format in Authorization header.",
                                  HTTP_STATUS_BAD_REQUEST);
    bool accepted = false;
    try {
        ZuString allowed(userMode && !record.words.empty() ? record.words[0].c_str() : "");
        accepted = checkUserFile(file, user, password, allowed);
    } catch (...) {
        password.fill(0);
        throw;
    }
    password.fill(0);
    LoginThrottle::noteResult(request, accepted);
    if (!accepted)
        return ACCESS_NO_USER;
    // Scripts learn who logged in (RFC 3875 sections 4.1.1 and 4.1.11).
    request.remoteUser = auth.authUser;
    request.authType = "Basic";
    return ACCESS_GRANTED;
}

bool ModRewrite::checkUserFile(ZuFile& file, const ZuString& user, const char* password,
                               const ZuString& allowed)
{
    ZuString line;
    ZuString anyHash;  // a hash of the file, for the work an unknown name costs
    bool known = false;
    while (file.readln(line, true)) {
        line.trim();
        if (line.length() == 0 || line.startsWith('#'))
            continue;
        ZuString lineUser;
        ZuString hash;
        if (!line.split(":", lineUser, hash, true) || lineUser.length() == 0
            || hash.length() == 0) {
            std::string message =
                "Invalid user/password format in " + std::string(file.getFilename());
            throw ZuException(message.c_str(), -1);
        }
        if (anyHash.length() == 0)
            anyHash = hash;
        if (allowed.length() > 0 && !lineUser.equals(allowed))
            continue;
        if (!lineUser.equals(user))
            continue;
        known = true;
        if (checkPassword(password, hash)) {
            auth.authUser = lineUser;
            return true;
        }
    }
    if (known)
        return false;
    // No line of that name: the same hash work as a wrong password, so that the time of the
    // answer does not tell which names exist.
    spendPasswordWork(password, anyHash);
    return false;
}

int ModRewrite::challenge(HTTPRequest& request, const ZuString& realm)
{
    // A refused login leaves no user behind for the access log.
    auth.authUser.clear();
    std::string value = "Basic realm=\"" + std::string(realm) + "\"";
    request.httpIO->setHeader("WWW-Authenticate", value.c_str());
    request.httpIO->sendError(httpStatus(401), realm, false);
    return 1;
}

// ---- redirects --------------------------------------------------------------------------------

int ModRewrite::applyRedirects(HTTPRequest& request, const char* path, const char* query)
{
    for (int i = 0; i < activeCount; ++i) {
        const SRewriteChache& entry = *active[i];
        if (!entry.redirectList)
            continue;
        BlockTracker blocks;
        for (auto* node = entry.redirectList->firstEntry(); node != nullptr; node = node->next) {
            const SRewrite& record = node->value;
            if (blocks.follow(record))
                continue;
            ZuString location;
            if (!blocks.enabled()
                || !redirectLocation(request, entry, record, path, query, location))
                continue;
            int status = record.redirectStatus;
            if (status >= 300 && status <= 399) {
                keepLocal(location);
                request.httpIO->redirect(location, status);
            } else {
                request.httpIO->redirect(path, status);  // the error page of that status
            }
            return 1;
        }
    }
    return 0;
}

bool ModRewrite::redirectLocation(HTTPRequest& request, const SRewriteChache& entry,
                                  const SRewrite& record, const char* path, const char* query,
                                  ZuString& location)
{
    int at = record.redirectArg;
    const char* target = at + 1 < record.argCount ? static_cast<const char*>(record.args[at + 1])
                                                  : "";
    ZuString encoded;
    if (record.type == TYPE_REDIRECT) {
        const ZuString& prefix = record.args[at];
        std::size_t length = prefix.length();
        if (std::strncmp(path, prefix, length) != 0)
            return false;
        char next = path[length];
        if (prefix.charAt(prefix.length() - 1) != '/' && next != '/' && next != '\0')
            return false;
        // The decoded rest of the path goes into a header: it is percent-encoded again.
        location = target;
        encodeURI(path + length, encoded);
        location += encoded;
    } else {
        RewriteCaptures captures;
        ZuString error;
        RewriteMatcher::Result r =
            matcher.match(*record.regex, path, std::strlen(path), &captures, error);
        if (r == RewriteMatcher::FAILED)
            throwRecordError(&entry, record, "RedirectMatch", error);
        if (r == RewriteMatcher::LIMIT)
            noteMatchLimit(request, &entry, record, "RedirectMatch", error);
        if (r != RewriteMatcher::MATCH)
            return false;
        location.clear();
        for (const char* p = target; *p != '\0'; ++p) {
            if (*p == '$' && p[1] >= '1' && p[1] <= '9') {
                int n = *++p - '0';
                if (captures.isSet(n)) {
                    ZuString capture(path + captures.start(n),
                                     static_cast<ZuULong>(captures.end(n) - captures.start(n)));
                    encoded.clear();
                    encodeURI(capture, encoded);
                    location += encoded;
                }
            } else {
                location.append(static_cast<int>(*p));
            }
        }
    }
    if (*query != '\0') {
        location += location.indexOf("?") >= 0 ? "&" : "?";
        location += query;
    }
    return true;
}

void ModRewrite::keepLocal(ZuString& location)
{
    // "//host" and "/\host" are read by browsers as another host: a path-only location keeps one
    // leading slash.
    const char* text = location;
    if ((text[0] != '/' && text[0] != '\\') || (text[1] != '/' && text[1] != '\\'))
        return;
    while (*text == '/' || *text == '\\')
        ++text;
    ZuString local("/");
    local += text;
    location = local;
}

// ---- response headers -------------------------------------------------------------------------

void ModRewrite::applyHeaders(ModRewrite* engine, HTTPIO* response, HTTPRequest* request)
{
    if (engine == nullptr || response == nullptr)
        return;
    for (int i = 0; i < engine->activeCount; ++i) {
        if (engine->active[i]->headerList)
            engine->applyHeaderList(*engine->active[i], *response, request);
    }
}

bool ModRewrite::hasHeaderRules() const
{
    for (int i = 0; i < activeCount; ++i) {
        if (active[i]->headerList)
            return true;
    }
    return false;
}

void ModRewrite::applyHeaderList(const SRewriteChache& entry, HTTPIO& response,
                                 HTTPRequest* request)
{
    BlockTracker blocks;
    for (auto* node = entry.headerList->firstEntry(); node != nullptr; node = node->next) {
        const SRewrite& record = node->value;
        if (blocks.follow(record))
            continue;
        if (!blocks.enabled() || (record.headerCondition != HEADER_ALWAYS && !response.isSuccess()))
            continue;
        if (record.headerEnv.length() > 0) {
            bool set = request != nullptr
                       && RewriteEnvironment::isSet(request->environment, record.headerEnv);
            if (set == record.headerEnvNegate)
                continue;
        }
        // An expression is decided on the response as it stands (its Content-Type, ...).
        if (record.expression
            && (request == nullptr
                || !evaluateExpression(*request, &response, entry, record, "Header")))
            continue;
        const char* name = record.args[record.headerName];
        std::string value = record.headerName + 1 < record.argCount
                                ? static_cast<const char*>(record.args[record.headerName + 1])
                                : "";
        if (record.headerFormat)
            value = formatHeaderValue(value.c_str(), request);
        if (record.headerAction == HEADER_ECHO) {
            if (request != nullptr)
                echoHeaders(entry, record, response, *request);
            continue;
        }
        if (!isHeaderName(name) || !isHeaderValue(value.c_str())) {
            logProblem(response, request,
                       recordText(entry, record, "Header error. Invalid header name or value."));
            continue;
        }
        switch (record.headerAction) {
        case HEADER_SET:
            response.setHeader(name, value.c_str());
            break;
        case HEADER_SETIFEMPTY:
            response.setHeaderIfEmpty(name, value.c_str());
            break;
        case HEADER_ADD:
            response.addHeader(name, value.c_str());
            break;
        case HEADER_APPEND:
            response.appendHeader(name, value.c_str(), false);
            break;
        case HEADER_MERGE:
            response.appendHeader(name, value.c_str(), true);
            break;
        default:
            response.unsetHeader(name);
            break;
        }
    }
}

// %{NAME}e: the request's environment variable (empty when unset); "%%": "%".
std::string ModRewrite::formatHeaderValue(const char* value, const HTTPRequest* request) const
{
    std::string out;
    for (const char* p = value; *p != '\0'; ++p) {
        const char* close = p[0] == '%' && p[1] == '{' ? std::strchr(p, '}') : nullptr;
        if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else if (close != nullptr && close[1] == 'e') {
            std::string name(p + 2, static_cast<std::size_t>(close - p - 2));
            ZuString found;
            if (request != nullptr && (request->environment.containsKey(name.c_str())
                                       || name == "REDIRECT_STATUS" || name == "REDIRECT_URL")
                && lookupEnvironment(*request, name.c_str(), found))
                out += static_cast<const char*>(found);
            p = close + 1;
        } else {
            out += *p;
        }
    }
    return out;
}

// RequestHeader: the action on the request's own headers, which the script and the access log
// read afterwards. A name or value that could break a header line is left out and logged.
void ModRewrite::applyRequestHeader(HTTPRequest& request, const SRewrite& record)
{
    if (record.headerEnv.length() > 0
        && RewriteEnvironment::isSet(request.environment, record.headerEnv)
               == record.headerEnvNegate)
        return;
    ZuString name(record.args[record.headerName]);
    std::string value = record.headerName + 1 < record.argCount
                            ? static_cast<const char*>(record.args[record.headerName + 1])
                            : "";
    if (record.headerFormat)
        value = formatHeaderValue(value.c_str(), &request);
    if (!isHeaderName(name) || !isHeaderValue(value.c_str())) {
        if (request.control != nullptr)
            request.control->log("RequestHeader error. Invalid header name or value.", -1,
                                 nullptr);
        return;
    }
    name.toUpperCase();
    bool present = request.headers.containsKey(name);
    std::string current = present ? static_cast<const char*>(request.headers.get(name)) : "";
    switch (record.headerAction) {
    case HEADER_UNSET:
        if (present)
            request.headers.remove(name);
        return;
    case HEADER_SETIFEMPTY:
        if (present)
            return;
        break;
    case HEADER_ADD:
    case HEADER_APPEND:
        if (present)
            value = current + ", " + value;
        break;
    case HEADER_MERGE:
        if (present && (", " + current + ",").find(", " + value + ",") == std::string::npos)
            value = current + ", " + value;
        else if (present)
            value = current;
        break;
    default:
        break;
    }
    request.headers.put(name, ZuString(value.c_str()));
}

void ModRewrite::echoHeaders(const SRewriteChache& entry, const SRewrite& record,
                             HTTPIO& response, HTTPRequest& request)
{
    HTTPHeaderTable& headers = request.headers;
    headers.reset();
    while (headers.hasMoreElements()) {
        const char* key = headers.getCurrentKey();
        ZuString error;
        RewriteMatcher::Result r =
            matcher.match(*record.regex, key, std::strlen(key), nullptr, error);
        if (r == RewriteMatcher::LIMIT)
            noteMatchLimit(request, &entry, record, "Header", error);
        if (r == RewriteMatcher::FAILED) {
            headers.reset();
            logProblem(response, &request,
                       recordText(entry, record, ("Header error. " + std::string(error) + ".")
                                                     .c_str()));
            return;
        }
        const char* value = headers.getCurrentValue();
        if (r == RewriteMatcher::MATCH && isHeaderName(key) && isHeaderValue(value))
            response.setHeader(titleCase(key), value);
    }
}

void ModRewrite::noteMatchLimit(HTTPRequest& request, const SRewriteChache* entry,
                                const SRewrite& record, const char* directive, const char* text)
{
    if (request.httpIO == nullptr || record.regex == nullptr || !record.regex->takeLimitNotice())
        return;
    if (entry != nullptr && !takeRuleNotice(std::string(static_cast<const char*>(entry->path)) + ":" +
                                            std::to_string(record.line) + ":" + directive))
        return;
    std::string message = std::string(directive) + ": " + text
                          + "; the pattern is taken as not matching.";
    if (entry != nullptr)
        message = recordText(*entry, record, message.c_str());
    logProblem(*request.httpIO, &request, message);
}

void ModRewrite::throwRecordError(const SRewriteChache* entry, const SRewrite& record,
                                  const char* directive, const char* text)
{
    std::string message = std::string(directive) + " error. " + text + ".";
    if (entry != nullptr)
        message = recordText(*entry, record, message.c_str());
    throw ZuException(message.c_str(), -1);
}
