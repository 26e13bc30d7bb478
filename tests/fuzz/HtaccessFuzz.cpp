// Fuzz target: the .htaccess engine (ModRewrite): parsing a file and running its directives on a
// request the way the worker's folder walk does (blocks and expressions, access rules and
// logins, SetEnvIf, rewrite rules and conditions, redirects, error documents, SetEnv and
// RequestHeader, Header directives, the lines that stop scripts).
//
// Input: the document root's .htaccess file; after a NUL byte, the .htaccess file of the folder
// "sub" below it. Both go into a scratch document root below the process's current directory;
// the request (one of two targets, picked by the input's length) is answered through a real
// connected socket pair. Files with an [N] rule are only parsed (see hasNextFlag). The
// invariants: parse and rule errors are ZuExceptions or a local error document; a target that the
// rules changed either is refused with 400 or resolves inside the document root; the Header
// directives never make a header line that is not one of its name.

#include "FuzzSupport.h"
#include "ResolvedPathCheck.h"

#include "access/LoginThrottle.h"
#include "access/ModRewrite.h"
#include "http/ErrorPageException.h"
#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/URIHelpers.h"
#include "http/UniversalSocket.h"
#include "http/VHostCFG.h"

#include "ZuException.h"
#include "ZuSocketUtils.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* TARGETS[] = {"/sub/page.php/extra/info?a=1&b=%2e%2e", "/index.html"};
// Walks of one request: the first and at most ten more after rewrites into other folders.
constexpr int MAX_PASSES = 10;

std::string folderOf(const HTTPRequest& request)
{
    std::string path = static_cast<const char*>(request.scriptPath);
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void writeFiles(const std::filesystem::path& root, const std::uint8_t* data, std::size_t size)
{
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    std::size_t first = nul == nullptr ? size : static_cast<std::size_t>(nul - data);
    fuzz::writeFile(root / ".htaccess", data, first);
    std::size_t rest = nul == nullptr ? 0 : size - first - 1;
    fuzz::writeFile(root / "sub" / ".htaccess", nul == nullptr ? data : nul + 1, rest);
}

void fillRequest(HTTPRequest& request, VHostCFG& host)
{
    request.method = "GET";
    request.protocol = "HTTP/1.1";
    request.headers.put("HOST", "example.test");
    request.headers.put("USER-AGENT", "fuzz/1.0");
    request.headers.put("REFERER", "http://example.test/from?x=1");
    request.headers.put("COOKIE", "session=abc; theme=dark");
    request.headers.put("AUTHORIZATION", "Basic Ym9iOnNlY3JldA==");
    request.hostName = "example.test";
    request.hostHeader = "example.test";
    request.hostPort = 80;
    request.remoteAddr = "127.0.0.1";
    request.remotePort = "40000";
    request.serverAddr = "127.0.0.1";
    request.serverPort = "80";
    request.serverName = "example.test";
    request.vHost = &host;
    request.documentRoot = host.documentRoot;
}

// True when a RewriteRule line of the bytes carries the N flag (read with the engine's own
// tokenizer and flag table). An [N] loop may take up to 32000 passes by design, about a second
// under the sanitizers: run, such inputs would take most of the search, so their files are parsed
// but their rules not run (the unit tests cover the loop limits).
bool hasNextFlag(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = std::min(text.find('\n', pos), text.size());
        ZuString line(text.data() + pos, static_cast<ZuULong>(end - pos));
        pos = end + 1;
        line.trim();
        ZuString tokens[6];
        int bits = 0;
        if (ModRewrite::tokenize(line, tokens) >= 4 && strcasecmp(tokens[0], "RewriteRule") == 0
            && ModRewrite::parseRuleFlags(tokens[3], bits, 0, nullptr)
            && (bits & ModRewrite::FLAG_N) != 0)
            return true;
    }
    return false;
}

// The folder walk with the engine, as the worker runs it (only the loading of the files when
// runRules is false). Exceptions go to the caller.
void walk(ModRewrite& engine, HTTPRequest& request, const char* target, bool runRules)
{
    request.resolveURI(target, HTTPRequest::RESOLVE_ALL);
    std::string folder = folderOf(request);
    for (int passes = 0;; ++passes) {
        engine.reset();
        engine.loadLevels(request.documentRoot, folder.c_str());
        if (!engine.hasRules() || !runRules)
            return;
        ZuString uri(request.uri);
        int result = engine.process(request, uri);
        if (result == ModRewrite::RESULT_ANSWERED || result == ModRewrite::RESULT_NONE)
            return;
        // A changed target is mapped again like a request of its own.
        request.checkPath();
        fuzz::checkResolvedPath(request, static_cast<const char*>(request.uri));
        std::string newFolder = folderOf(request);
        std::string newPath = static_cast<const char*>(request.documentRoot) + newFolder;
        if (result != ModRewrite::RESULT_CHANGED || passes >= MAX_PASSES || newFolder == folder
            || !existsPath(newPath.c_str(), 1))
            return;
        folder = newFolder;
    }
}

// An entry of the header table holds the whole line of its header, or several lines of that name
// joined with LF (Set-Cookie and the like, written one by one). Each must be a "Name: value" line
// of the entry's name without CR, so no directive can start a header or body of its own.
void checkHeaderBlock(const HTTPIO& response)
{
    const HTTPIO::HeaderTable& headers = response.getHeaders();
    while (headers.hasMoreElements()) {
        std::string_view key = headers.getCurrentKey();
        std::string_view lines = static_cast<const char*>(headers.getCurrentValue());
        std::size_t pos = 0;
        while (pos <= lines.size()) {
            std::size_t end = std::min(lines.find('\n', pos), lines.size());
            std::string_view line = lines.substr(pos, end - pos);
            pos = end + 1;
            std::size_t colon = line.find(':');
            fuzz::require(colon != std::string_view::npos
                              && line.find('\r') == std::string_view::npos,
                          "a response header line that is no header line", lines);
            std::string name(line.substr(0, colon));
            for (char& c : name)
                c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            fuzz::require(name == key, "a response header line of another name", lines);
        }
    }
}

void serve(ModRewrite& engine, VHostCFG& host, UniversalSocket& server, const char* target,
           bool runRules)
{
    HTTPIO response(nullptr, &server);
    HTTPRequest request(nullptr, &response);
    response.reset();
    response.setRequest(&request);
    response.setModRewrite(&engine);
    fillRequest(request, host);
    engine.startRequest();
    try {
        walk(engine, request, target, runRules);
        // The walk's last question: whether a line of the files stops the script.
        if (runRules && engine.hasRules())
            engine.stopsScripts(request);
    } catch (const ErrorPageException&) {
        // A local error document: the worker serves it as a request of its own.
    } catch (const HTTPHeaderException& e) {
        fuzz::require(e.getStatus().code >= 400 && e.getStatus().code <= 599,
                      "a refusal without an error status", e.getMessage());
    } catch (const ZuException&) {
        // A parse or rule error, named with its file and line: answered with 500.
    }
    ModRewrite::applyHeaders(&engine, &response, &request);
    checkHeaderBlock(response);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ZuSocketUtils::startup();
    const std::filesystem::path& folder = fuzz::scratchFolder();
    std::filesystem::create_directories(folder / "htdocs" / "sub");
    std::filesystem::create_directories(folder / "htdocs" / "other");
    const std::uint8_t page[] = "<?php echo 1;";
    fuzz::writeFile(folder / "htdocs" / "index.html", page, sizeof page - 1);
    fuzz::writeFile(folder / "htdocs" / "sub" / "page.php", page, sizeof page - 1);
    const char users[] = "bob:$6$salt$hash\n";
    fuzz::writeFile(folder / "users.txt", reinterpret_cast<const std::uint8_t*>(users),
                    sizeof users - 1);
    fuzz::require(chdir(folder.c_str()) == 0, "cannot enter the scratch folder", folder.native());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static VHostCFG host = [] {
        VHostCFG cfg;
        cfg.documentRoot = (fuzz::scratchFolder() / "htdocs").c_str();
        cfg.cgi.put(".php", "PHPBuildIn");
        return cfg;
    }();
    static ModRewrite engine;
    writeFiles(fuzz::scratchFolder() / "htdocs", data, size);
    // Every input is parsed afresh, whatever the cache would decide from time and size, and its
    // logins are checked whatever earlier inputs failed.
    engine.clearCache();
    LoginThrottle::instance().clear();

    int fds[2];
    fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0,
                  "cannot make a socket pair");
    {
        UniversalSocket server;
        server.init(fds[1]);  // the socket owns and closes this end
        serve(engine, host, server, TARGETS[size % 2], !hasNextFlag(data, size));
        server.close();
    }
    ::close(fds[0]);
    return 0;
}
