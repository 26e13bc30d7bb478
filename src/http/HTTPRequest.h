#pragma once
// HTTPRequest: everything known about one request of a connection: the request line, the
// headers, the virtual host and directory chosen for it and the file-system mapping of its URI.
//
// A thread keeps one request object and recycles it after each request it answers (recycle()
// empties every field but keeps the buffers), so a usual request allocates little; the texts of
// the header block live in the arenas of the lines and the header table. The request parser fills the request-line and
// header fields;
// resolveURI maps a URI to script name, query, PATH_INFO and file, and runs again whenever the
// URI changes (a rewrite, an internal error document, a WebDAV destination). The fields are read
// and written directly by the engine's steps. A request belongs to one worker thread; it does not
// own httpIO, vHost, vDir or control.

#include "RequestHeaders.h"
#include "RequestLines.h"
#include "VHostCFG.h"
#include "ZuHashtable.h"
#include "ZuString.h"

#include <cstdint>
#include <string_view>

class CorvaneControl;
class HTTPIO;

// Header table: upper-cased header name to value, in arrival order.
using HTTPHeaderTable = RequestHeaders;
// Variable table: name to value, in the order first set.
using RequestVariables = ZuHashtable<ZuString, ZuString, const char*, const ZuString&>;

class HTTPRequest {
public:
    // Flags of resolveURI.
    static constexpr int RESOLVE_VDIRS = 1;       // map virtual directories
    static constexpr int RESOLVE_CHECK_PATH = 2;  // containment check (checkPath)
    static constexpr int RESOLVE_LAST_QUERY = 4;  // the query starts after the last "?"
    static constexpr int RESOLVE_ALL = -1;        // what the worker passes

    // All texts and tables empty, version 1.1, every flag, number and other pointer 0.
    HTTPRequest(CorvaneControl* control, HTTPIO* httpIO);
    // Back to the state of a new request object (httpIO and control stay): every text and table
    // empty, every flag, number and pointer as the constructor sets it. Buffers of usual size are
    // kept for the next request. A field added to this class must be reset here.
    void recycle();

    // The value of the header stored under the upper-cased name, else defaultValue. The text
    // stays valid until the header table changes.
    const char* getHeader(const char* upperName, const char* defaultValue) const;

    // Maps the URI text (an empty text re-maps the current uri) to uri, query, scriptURI,
    // pathInfo, scriptExtension, scriptPath, fileName and scriptFile, and with RESOLVE_VDIRS to a
    // virtual directory. The path part (before the first "?") is percent-decoded, checked and
    // cleaned; the query is kept as sent. Requires vHost for the script handlers and virtual
    // directories (without one neither is applied). Throws HTTPHeaderException 400
    // "Wrong URI encoding" for a malformed escape, a control byte or invalid UTF-8 in the decoded
    // path, and 400 "Path points outside home directory." for a path that climbs above the root.
    void resolveURI(const char* text, int flags);

    // Containment check of scriptPath: throws HTTPHeaderException 400
    // "Path points outside home directory." when its ".." segments climb above its start.
    void checkPath() const;

    // The script-handler key of the table that ends a path segment of path, compared without
    // regard to ASCII case: the keys are tried in table order, and for each key every occurrence
    // is tried until one is followed by "/" or the end of path. Returns the position just after
    // the key in path and sets key to the key as written; -1 (key untouched) when none fits.
    // Empty keys never fit.
    static int findScriptExtension(const char* path, const ScriptHandlerTable& handlers,
                                   ZuString& key);

    RequestLines lines;                          // raw header lines as received
    ZuString protocol;                           // version text of the request line
    float version;                               // HTTP version, 1.1 until parsed
    bool https;                                  // the connection is TLS
    bool webDAV;                                 // a WebDAV method (or the vDir's WebDAV flag)
    ZuString method;                             // method name, upper case
    int methodIndex;                             // index in the parser's method table
    HTTPHeaderTable headers;                     // upper-cased name to value
    ZuString uri;                                // the URI of the last resolution, query included
    ZuString originalURI;                        // the URI of the first resolution
    int rewritten;                               // 0, or scriptURI's length when re-resolved
    ZuString query;                              // query string without "?"
    ZuString decodedQuery;                       // filled on demand by the rewrite engine
    RequestVariables environment;                // set by .htaccess rules (E flag) for this
                                                 // request only; its scripts get them
    ZuString hostName;                           // host of the Host header
    ZuString hostHeader;                         // whole Host value, lower case
    int hostPort;                                // port of the Host header
    ZuString userAgent;
    ZuString remoteUser;                         // the user of a login this request passed
    ZuString authType;                           // its scheme ("Basic"), empty without login
    std::int64_t contentLength;                  // request body length, 0 when none (a chunked
                                                 // body: its decoded length once it was read)
    bool chunked;                                // the body comes in chunked transfer coding
    ZuString contentTypeBase;                    // Content-Type up to its first ";"
    ZuString boundary;                           // the BOUNDARY parameter of Content-Type
    ZuString contentType;                        // whole Content-Type header
    ZuString scriptURI;                          // decoded path, cut after a script extension
    ZuString scriptPath;                         // path below the document root
    ZuString scriptFile;                         // documentRoot followed by scriptPath
    ZuString pathInfo;                           // PATH_INFO (decoded path after the extension)
    ZuString fileName;                           // last segment of scriptURI
    ZuString scriptExtension;                    // handler key that split PATH_INFO off
    ZuString mimeType;                           // MIME type chosen for the file
    VDir* vDir;                                  // matched virtual directory or null
    ZuString serverAddr;
    ZuString serverPort;
    ZuString serverName;
    ZuString remoteAddr;
    ZuString remotePort;
    ZuString remoteHost;
    ZuString documentRoot;                       // document root, or the vDir's folder
    ZuString phpIni;
    HTTPIO* httpIO;                              // response object of this request
    VHostCFG* vHost;                             // chosen virtual host (null until chosen)
    CorvaneControl* control;                     // for log lines

private:
    static int findKeyAtSegmentEnd(std::string_view lowerPath, const char* key);
    void splitPathInfo();
    void mapVirtualDirectory();
};
