#include "HTTPRequest.h"

#include "HTTPHeaderException.h"
#include "URIHelpers.h"

#include <cstring>
#include <string>

namespace {

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Lower-cases ASCII letters only, so byte positions stay the same. The text goes into into.
void asciiLower(std::string_view text, std::string& into)
{
    into.assign(text);
    for (char& c : into) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
}

// A text buffer of the calling thread, used again by every request it resolves (index: which of
// the buffers), so a usual resolution allocates nothing.
std::string& scratch(int index)
{
    thread_local std::string buffers[3];
    std::string& buffer = buffers[index];
    buffer.clear();
    return buffer;
}

// A buffer of usual size is kept for the next request; a large one is given back.
void emptyKeeping(ZuString& text)
{
    if (text.getBufLength() > 4096)
        text.clear();
    else
        text.truncate(0);
}

// The path part of a request target with "\" read as "/" and runs of "/" folded, always starting
// with "/"; the query part (from the first "?") is appended exactly as sent. The result goes into
// result.
void foldTarget(const char* text, bool& sawPercent, std::string& result)
{
    result.assign(1, '/');
    const char* p = text;
    for (; *p != '\0' && *p != '?'; ++p) {
        char c = *p == '\\' ? '/' : *p;
        if (c == '%')
            sawPercent = true;
        if (c == '/' && result.back() == '/')
            continue;
        result += c;
    }
    result += p;
}

}  // namespace

HTTPRequest::HTTPRequest(CorvaneControl* control, HTTPIO* httpIO)
    : httpIO(httpIO), control(control)
{
    // A new request object is in the state recycle() leaves, so the two cannot drift apart.
    recycle();
}

void HTTPRequest::recycle()
{
    lines.clear();
    headers.clear();
    environment.removeAll();
    for (ZuString* text : {&protocol, &method, &uri, &originalURI, &query, &decodedQuery, &hostName,
                           &hostHeader, &userAgent, &remoteUser, &authType, &contentTypeBase,
                           &boundary, &contentType, &scriptURI, &scriptPath, &scriptFile,
                           &pathInfo, &fileName, &scriptExtension, &mimeType, &serverAddr,
                           &serverPort, &serverName, &remoteAddr, &remotePort, &remoteHost,
                           &documentRoot, &phpIni})
        emptyKeeping(*text);
    version = 1.1f;
    https = false;
    webDAV = false;
    methodIndex = 0;
    rewritten = 0;
    hostPort = 0;
    contentLength = 0;
    chunked = false;
    vDir = nullptr;
    vHost = nullptr;
}

const char* HTTPRequest::getHeader(const char* upperName, const char* defaultValue) const
{
    if (headers.containsKey(upperName))
        return headers.get(upperName);
    return defaultValue;
}

void HTTPRequest::resolveURI(const char* text, int flags)
{
    if (*text != '\0' && originalURI.length() == 0) {
        originalURI = uri;
        rewritten = static_cast<int>(scriptURI.length());
    }
    bool sawPercent = false;
    std::string& folded = scratch(0);
    foldTarget(*text != '\0' ? text : static_cast<const char*>(uri), sawPercent, folded);
    uri.assign(folded.data(), static_cast<ZuULong>(folded.size()));

    // The path ends at the first "?"; RESOLVE_LAST_QUERY takes the query after the last one.
    std::size_t firstQ = folded.find('?');
    if (firstQ == std::string::npos) {
        scriptURI = uri;
        query = "";
    } else {
        std::size_t lastQ = folded.rfind('?');
        std::size_t queryStart = (flags & RESOLVE_LAST_QUERY) != 0 ? lastQ : firstQ;
        scriptURI.assign(folded.data(), static_cast<ZuULong>(firstQ));
        query.assign(folded.data() + queryStart + 1,
                     static_cast<ZuULong>(folded.size() - queryStart - 1));
    }
    decodedQuery = "";

    if (sawPercent)
        decodeURI(scriptURI, scriptURI);
    // A decoded path reaches the file system and the logs: control bytes and anything but
    // strict UTF-8 are refused, then dot segments and "/" runs (also those made of %2f, %5c and
    // %2e escapes) are cleaned, so the path cannot leave the root or start with "//".
    if (!isCleanPathText(scriptURI, scriptURI.length()))
        throw HTTPHeaderException("Wrong URI encoding", HTTP_STATUS_BAD_REQUEST);
    normalizePath(scriptURI);

    splitPathInfo();
    scriptPath = scriptURI;
    webDAV = methodIndex >= 6;
    if ((flags & RESOLVE_VDIRS) != 0)
        mapVirtualDirectory();
    if ((flags & RESOLVE_CHECK_PATH) != 0)
        checkPath();

    int slash = scriptURI.lastIndexOf('/');
    scriptURI.substring(static_cast<ZuULong>(slash + 1), fileName);
    scriptFile.assign(documentRoot);
    scriptFile.append(scriptPath);
}

int HTTPRequest::findKeyAtSegmentEnd(std::string_view lowerPath, const char* key)
{
    std::string& lowerKey = scratch(2);
    asciiLower(key, lowerKey);
    if (lowerKey.empty())
        return -1;
    const char* path = lowerPath.data();
    for (const char* hit = std::strstr(path, lowerKey.c_str()); hit != nullptr;
         hit = std::strstr(hit + 1, lowerKey.c_str())) {
        const char* end = hit + lowerKey.size();
        if (*end == '\0' || *end == '/')
            return static_cast<int>(end - path);
    }
    return -1;
}

int HTTPRequest::findScriptExtension(const char* path, const ScriptHandlerTable& handlers,
                                     ZuString& key)
{
    std::string& lowerPath = scratch(1);
    asciiLower(path, lowerPath);
    while (handlers.hasMoreElements()) {
        int end = findKeyAtSegmentEnd(lowerPath, handlers.getCurrentKey());
        if (end >= 0) {
            key = handlers.getCurrentKey();
            handlers.reset();
            return end;
        }
    }
    return -1;
}

// PATH_INFO: the first script-handler key that ends a path segment cuts the script URI; the rest
// of the path is PATH_INFO.
void HTTPRequest::splitPathInfo()
{
    pathInfo = "";
    scriptExtension = "";
    if (vHost == nullptr)
        return;
    int end = findScriptExtension(scriptURI, vHost->cgi, scriptExtension);
    if (end < 0)
        return;
    scriptURI.substring(static_cast<ZuULong>(end), pathInfo);
    scriptURI.truncate(static_cast<ZuULong>(end));
}

// The first virtual directory whose key is a segment prefix of the path (both compared in lower
// case) maps the path below the directory's folder; the path keeps its case for the file system.
void HTTPRequest::mapVirtualDirectory()
{
    if (vHost == nullptr)
        return;
    // A new mapping starts from the host: a URI outside every virtual directory is served from
    // the host's document root even when an earlier resolution matched one.
    vDir = nullptr;
    documentRoot = vHost->documentRoot;
    std::string& lowerPath = scratch(1);
    asciiLower(std::string_view(scriptURI, scriptURI.length()), lowerPath);
    VDirTable& table = vHost->vDirs;
    while (table.hasMoreElements()) {
        // A key written without its final "/" (as vdir.txt keys are) still covers the paths
        // below it.
        std::string& lowerKey = scratch(2);
        asciiLower(table.getCurrentKey(), lowerKey);
        if (lowerKey.empty() || lowerKey.back() != '/')
            lowerKey += '/';
        if (!comparePaths(lowerPath.c_str(), lowerKey.c_str()))
            continue;
        VDir& dir = table.getCurrentEntry()->value;
        table.reset();
        if (webDAV && !dir.webDAV)
            return;  // WebDAV is not served here: the URI stays unmapped
        vDir = &dir;
        webDAV = dir.webDAV;
        documentRoot = dir.directory;
        // The "/" after the key's text starts the path below the folder. comparePaths also
        // takes a key that ends in several "/" (as "/a//" from a list file), so all of them are
        // left out of the count: the path must keep its "/", or the folder "/srv/a" with the
        // rest "x" would name its neighbour "/srv/ax".
        std::size_t keyText = lowerKey.size();
        while (keyText > 0 && lowerKey[keyText - 1] == '/')
            --keyText;
        scriptURI.substring(static_cast<ZuULong>(keyText), scriptPath);
        return;
    }
}

void HTTPRequest::checkPath() const
{
    const char* p = scriptPath;
    int depth = 0;
    bool dotDot = false;
    bool inSeparator = false;
    auto climb = [&depth]() {
        if (--depth < 0)
            throw HTTPHeaderException("Path points outside home directory.",
                                      HTTP_STATUS_BAD_REQUEST);
    };
    for (std::size_t i = 0; p[i] != '\0'; ++i) {
        char c = p[i];
        bool separator = isSeparator(c);
        if (!separator)
            dotDot = false;
        if (c == '.' && i >= 1 && p[i - 1] == '.' && (i == 1 || isSeparator(p[i - 2])))
            dotDot = true;
        if (!separator) {
            inSeparator = false;
            continue;
        }
        if (inSeparator)
            continue;
        if (dotDot)
            climb();
        if (i >= 1 && p[i - 1] != '.' && !isSeparator(p[i - 1]))
            ++depth;
        inSeparator = true;
    }
    if (dotDot)
        climb();
}
