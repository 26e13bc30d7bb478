// The .htaccess engine's expansion of $N, %N and %{NAME} references (the server variables) and
// its URL escaping.

#include "ModRewrite.h"
#include "RewriteEnvironment.h"

#include "http/HTTPRequest.h"
#include "http/URIHelpers.h"
#include "runtime/ProductInfo.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

const char HEX_DIGITS[] = "0123456789ABCDEF";

// The escaping functions build their text aside and append it once: a ZuString grows to the exact
// size on every append, so byte by byte a long text would cost time in the square of its length
// (and a rewrite loop that lengthens the URI, in its cube).
void appendEscaped(std::string& out, unsigned char c)
{
    out += '%';
    out += HEX_DIGITS[c >> 4];
    out += HEX_DIGITS[c & 0x0F];
}

void appendText(ZuString& out, const std::string& text)
{
    out.append(text.data(), static_cast<ZuULong>(text.size()));
}

bool isUnreservedOrPath(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
           || c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
}

bool isUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// A capture copied into a URI must stay literal text there: "%" would be decoded once more by the
// URI resolution, "?" and "#" would start a query or fragment, blanks and control bytes would
// break the request line or a header.
void appendTargetText(ZuString& out, const char* text, std::size_t length)
{
    std::string escaped;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c == 0x7F)
            appendEscaped(escaped, c);
        else
            escaped += static_cast<char>(c);
    }
    appendText(out, escaped);
}

// A capture copied into the query part of a URI stays one value: every byte that could end it
// or change its meaning there ("&", "=", "+", ";", "#", "%", ...) is percent-encoded.
void appendQueryValue(ZuString& out, const char* text, std::size_t length)
{
    std::string escaped;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (isUnreservedOrPath(c) || c == '@')
            escaped += static_cast<char>(c);
        else
            appendEscaped(escaped, c);
    }
    appendText(out, escaped);
}

// Reads the decimal number at p; its end in end.
long readNumber(const char* p, const char*& end)
{
    long n = 0;
    for (end = p; *end >= '0' && *end <= '9'; ++end)
        n = n < 1000 ? n * 10 + (*end - '0') : n;
    return n;
}

// Server variables read from one request header each.
const struct {
    const char* name;
    const char* header;
} HEADER_VARIABLES[] = {
    {"HTTP_HOST", "HOST"},         {"HTTP_USER_AGENT", "USER-AGENT"},
    {"HTTP_FORWARDED", "FORWARDED"}, {"HTTP_ACCEPT", "ACCEPT"},
    {"HTTP_COOKIE", "COOKIE"},     {"HTTP_REFERER", "REFERER"},
    {"HTTP_PROXY_CONNECTION", "PROXY-CONNECTION"},
};

// The file the request maps to, as Apache's REQUEST_FILENAME: without a final "/" unless it
// names an existing folder (a missing folder's "/" belongs to the path info there).
void appendRequestFilename(const HTTPRequest& request, ZuString& out)
{
    const char* file = request.scriptFile;
    ZuULong length = request.scriptFile.length();
    if (length > 1 && file[length - 1] == '/' && !existsPath(file, 1))
        --length;
    out.append(file, length);
}

// The URL path of a virtual directory the request is in ("" when none): the script URI without
// the part below the directory's folder.
std::string contextPrefix(const HTTPRequest& request)
{
    std::string uri = static_cast<const char*>(request.scriptURI);
    std::size_t below = request.scriptPath.length();
    if (request.vDir == nullptr || below > uri.size())
        return "";
    return uri.substr(0, uri.size() - below);
}

// The server variables that come from the request or are fixed; false for any other name.
bool appendRequestVariable(const char* name, ZuString& out, const HTTPRequest& request)
{
    for (const auto& variable : HEADER_VARIABLES) {
        if (std::strcmp(name, variable.name) == 0) {
            out += request.getHeader(variable.header, "");
            return true;
        }
    }
    // The only value that asks the file system, built for the names that need it.
    if (std::strcmp(name, "REQUEST_FILENAME") == 0 || std::strcmp(name, "SCRIPT_FILENAME") == 0) {
        appendRequestFilename(request, out);
        return true;
    }
    if (std::strcmp(name, "REQUEST_URI") == 0) {
        out += request.scriptURI;
        out += request.pathInfo;
        return true;
    }
    if (std::strcmp(name, "CONTEXT_PREFIX") == 0) {
        out += contextPrefix(request).c_str();
        return true;
    }
    const struct {
        const char* name;
        const char* value;
    } values[] = {
        {"CONTEXT_DOCUMENT_ROOT", request.documentRoot},
        {"SERVER_ADMIN", ""},
        {"REMOTE_IDENT", ""},
        {"THE_REQUEST", request.lines.first()},
        {"PATH_INFO", request.pathInfo},
        {"REQUEST_METHOD", request.method},
        {"REQUEST_SCHEME", request.https ? "https" : "http"},
        {"HTTPS", request.https ? "on" : "off"},
        {"DOCUMENT_ROOT", request.documentRoot},
        {"SERVER_ADDR", request.serverAddr},
        {"SERVER_PORT", request.serverPort},
        {"SERVER_NAME", request.serverName},
        {"SERVER_PROTOCOL", request.protocol},
        {"REMOTE_ADDR", request.remoteAddr},
        {"REMOTE_HOST", request.remoteAddr},
        {"CONN_REMOTE_ADDR", request.remoteAddr},
        {"REMOTE_PORT", request.remotePort},
        {"IS_SUBREQ", "false"},
        {"IPV6", request.remoteAddr.indexOf(":") >= 0 ? "on" : "off"},
        {"API_VERSION", "2.0"},
    };
    for (const auto& variable : values) {
        if (std::strcmp(name, variable.name) == 0) {
            out += variable.value;
            return true;
        }
    }
    if (std::strcmp(name, "SERVER_SOFTWARE") == 0) {
        ModRewrite::escapeBackref(PRODUCT_NAME, out, 0,
                                  static_cast<ZuULong>(std::strlen(PRODUCT_NAME)));
        return true;
    }
    return false;
}

// The local time as Apache gives it: TIME_YEAR four digits, TIME_MON ... TIME_SEC two (so
// "%{TIME_HOUR}%{TIME_MIN} >0700" compares as written), TIME_WDAY one (0 = Sunday), TIME all of
// them as YYYYMMDDhhmmss; any other name appends nothing.
void appendTimeVariable(const char* name, ZuString& out)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const struct {
        const char* name;
        const char* format;
        int value;
    } fields[] = {
        {"TIME_YEAR", "%04d", local.tm_year + 1900}, {"TIME_MON", "%02d", local.tm_mon + 1},
        {"TIME_DAY", "%02d", local.tm_mday},         {"TIME_HOUR", "%02d", local.tm_hour},
        {"TIME_MIN", "%02d", local.tm_min},          {"TIME_SEC", "%02d", local.tm_sec},
        {"TIME_WDAY", "%d", local.tm_wday},
    };
    if (std::strcmp(name, "TIME") == 0) {
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                      local.tm_sec);
        out += text;
        return;
    }
    for (const auto& field : fields) {
        if (std::strcmp(name, field.name) == 0) {
            std::snprintf(text, sizeof text, field.format, field.value);
            out += text;
            return;
        }
    }
}


// The buffers of one expansion, taken from a pool of the calling thread so that an expansion
// inside another (should one ever happen) gets buffers of its own; each is used again by later
// expansions, so a usual one allocates nothing.
class ExpansionBuffers {
public:
    ExpansionBuffers()
    {
        if (depth == pool().size())
            pool().push_back(std::make_unique<Buffers>());
        buffers = pool()[depth++].get();
        buffers->result.clear();
    }
    ~ExpansionBuffers() { --depth; }
    ExpansionBuffers(const ExpansionBuffers&) = delete;
    ExpansionBuffers& operator=(const ExpansionBuffers&) = delete;

    std::string& result() { return buffers->result; }
    ZuString& piece() { return buffers->piece; }
    ZuString& name() { return buffers->name; }

private:
    struct Buffers {
        std::string result;
        ZuString piece;
        ZuString name;
    };
    static std::vector<std::unique_ptr<Buffers>>& pool()
    {
        thread_local std::vector<std::unique_ptr<Buffers>> buffers;
        return buffers;
    }
    static thread_local std::size_t depth;

    Buffers* buffers;
};

thread_local std::size_t ExpansionBuffers::depth = 0;

}  // namespace

// ---- expansion --------------------------------------------------------------------------------

void ModRewrite::getServerVariable(const char* templateText, ZuString& out,
                                   HTTPRequest& request, const RewriteCaptures* ruleCaptures,
                                   const char* ruleSubject, const RewriteCaptures* condCaptures,
                                   const char* condSubject, int flags, bool target)
{
    ExpansionBuffers buffers;
    std::string& result = buffers.result();
    ZuString& piece = buffers.piece();
    auto appendCapture = [&](const RewriteCaptures& captures, const char* subject, long n) {
        if (n > 9 || !captures.isSet(static_cast<int>(n)))
            return;
        const char* text = subject + captures.start(static_cast<int>(n));
        std::size_t length = captures.end(static_cast<int>(n)) - captures.start(static_cast<int>(n));
        piece.truncate(0);
        if ((flags & FLAG_B) != 0)
            escapeBackref(text, piece, flags, static_cast<ZuULong>(length));
        else if (target && result.find('?') != std::string::npos)
            appendQueryValue(piece, text, length);
        else if (target)
            appendTargetText(piece, text, length);
        else
            piece.assign(text, static_cast<ZuULong>(length));
        result.append(piece, piece.length());
    };
    for (const char* p = templateText; *p != '\0';) {
        const char* end = nullptr;
        if (*p == '$' && ruleCaptures != nullptr && p[1] >= '0' && p[1] <= '9') {
            long n = readNumber(p + 1, end);
            if (n >= 1 && n <= 9)
                appendCapture(*ruleCaptures, ruleSubject, n);
            else
                result.append(p, static_cast<std::size_t>(end - p));
            p = end;
        } else if (*p == '%' && p[1] == '{') {
            const char* close = std::strchr(p + 2, '}');
            if (close == nullptr) {
                result += p;
                break;
            }
            ZuString& name = buffers.name();
            name.assign(p + 2, static_cast<ZuULong>(close - p - 2));
            piece.truncate(0);
            appendVariable(name, piece, request, flags, target);
            result.append(piece, piece.length());
            p = close + 1;
        } else if (*p == '\\' && p[1] != '\0') {
            // A backslash makes the next byte literal ("\." a dot, "\$1" the text "$1").
            result += p[1];
            p += 2;
        } else if (*p == '%' && condCaptures != nullptr && p[1] >= '0' && p[1] <= '9') {
            long n = readNumber(p + 1, end);
            if (n >= 1 && n <= 9)
                appendCapture(*condCaptures, condSubject, n);
            else
                result.append(p, static_cast<std::size_t>(end - p));
            p = end;
        } else {
            result += *p++;
        }
    }
    out.assign(result.data(), static_cast<ZuULong>(result.size()));
}

void ModRewrite::appendVariable(const ZuString& name, ZuString& out, HTTPRequest& request,
                                int flags, bool target)
{
    int colon = name.indexOf(":");
    ZuString after;
    if (colon > 0)
        name.substring(static_cast<ZuULong>(colon + 1), after);
    if (colon > 0 && name.startsWith("HTTP")) {
        after.toUpperCase();
        out += request.getHeader(after, "");
    } else if (colon > 0 && name.startsWith("ENV")) {
        ZuString value;
        lookupEnvironment(request, after, value);
        if ((flags & FLAG_B) != 0)
            escapeBackref(value, out, flags, value.length());
        else
            out += value;
    } else if (name.equals("QUERY_STRING")) {
        // Substitutions get the query as sent (decoded, its "&" and "=" would change what the
        // target reads); conditions get it decoded.
        if (flags != 0 || target) {
            out += request.query;
        } else {
            if (request.decodedQuery.length() == 0 && request.query.length() > 0)
                decodeURI(request.query, request.decodedQuery);
            out += request.decodedQuery;
        }
    } else if (name.equals("REMOTE_USER")) {
        out += auth.authUser;
    } else if (name.equals("AUTH_TYPE")) {
        out += auth.authUser.length() > 0 ? "Basic" : "";
    } else if (!appendRequestVariable(name, out, request)) {
        appendTimeVariable(name, out);
    }
}

// ---- escaping ---------------------------------------------------------------------------------

void ModRewrite::escapeBackref(const char* text, ZuString& out, int flags, ZuULong max)
{
    std::string escaped;
    for (ZuULong i = 0; i < max && text[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (isUnreservedOrPath(c))
            escaped += static_cast<char>(c);
        else if (c == ' ' && (flags & FLAG_BNP) == 0)
            escaped += '+';
        else
            appendEscaped(escaped, c);
    }
    appendText(out, escaped);
}

void ModRewrite::escapeURL(const char* text, ZuString& out)
{
    std::string escaped;
    bool inQuery = false;
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isUnreservedOrPath(c) || (inQuery && (c == '&' || c == '='))) {
            escaped += static_cast<char>(c);
        } else if (c == '%' && isUpperHex(p[1]) && isUpperHex(p[2])) {
            escaped.append(p, 3);
            p += 2;
        } else if (c == '?' && !inQuery) {
            escaped += '?';
            inQuery = true;
        } else {
            appendEscaped(escaped, c);
        }
    }
    appendText(out, escaped);
}
