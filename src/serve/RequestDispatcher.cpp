#include "RequestDispatcher.h"

#include "DirectoryListing.h"
#include "access/HTTPLogin.h"
#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRange.h"
#include "http/HTTPRequest.h"
#include "http/OpenFileCache.h"
#include "http/ClientWaits.h"
#include "http/HandOffRequired.h"
#include "http/OutputBuffer.h"
#include "http/URIHelpers.h"

#include "scripts/FCGIClient.h"
#include "scripts/FCGIProcessPool.h"
#include "scripts/PHPErrorLog.h"
#include "scripts/PHPModule.h"

#include "runtime/CorvaneControl.h"
#include "runtime/ServerCFG.h"
#include "scripts/CGIProcess.h"
#include "webdav/WebDAV.h"

#include "ZuException.h"
#include "ZuSystem.h"

#include <chrono>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char LATIN1_FAILURE[] =
    "Unicode characters found in script filename. Change convert_cgi_filenames in cfg/speed.txt";
const char UPLOADED_SCRIPT_DETAIL[] = "Scripts are not run in WebDAV user folders.";

// The text after a prefix of n bytes, trimmed.
ZuString restAfter(const char* text, std::size_t n)
{
    ZuString rest(text + n);
    rest.trim();
    return rest;
}

}  // namespace

RequestDispatcher::RequestDispatcher(const ServerCFG& config, CorvaneControl* control,
                                     const ConnectionInfo* info)
    : config(config), control(control), info(info)
{
}

void RequestDispatcher::dispatch(HTTPRequest& request, HTTPIO& response, const WalkResult& walk,
                                 ZuString& currentUser)
{
    int method = request.methodIndex;
    // A listing is content: the methods that ask for content get it; OPTIONS, TRACE, CONNECT
    // and WebDAV keep their own answers on folders too.
    bool asksForContent = method == METHOD_GET || method == METHOD_HEAD || method == METHOD_POST;
    if (asksForContent && leavesUserFolder(request)) {
        response.sendError(HTTP_STATUS_FORBIDDEN, request.scriptURI, false);
        return;
    }
    if (asksForContent && walk.isDir && !request.webDAV &&
        walk.indexCounter >= config.indexFilesCount) {
        // "Options -Indexes": the site's owner refused the listing of this folder.
        if (walk.listingRefused) {
            response.sendError(HTTP_STATUS_FORBIDDEN, request.scriptURI, false);
            return;
        }
        if (config.show_directory_index) {
            DirectoryListing::send(request, response);
            return;
        }
    }
    if (request.mimeType.length() == 0)
        chooseMimeType(request);
    if (asksForContent)
        answerGetHeadPost(request, response);
    else if (method == METHOD_OPTIONS)
        answerOptions(request, response);
    else if (method == METHOD_TRACE || method == METHOD_CONNECT)
        answerNotImplemented(request, response);
    else
        answerWebDAV(request, response, currentUser);
}

// The files of a user folder are read the way WebDAV reaches them: a link that leads out of the
// folder is refused for every user but the administrator. The folder walk has logged the client
// in, so the name of its credentials is the user's.
bool RequestDispatcher::leavesUserFolder(HTTPRequest& request)
{
    const VDir* dir = request.vDir;
    if (dir == nullptr || !dir->webDAV || dir->user.length() == 0)
        return false;
    HTTPLogin login(&request, nullptr);
    return WebDAV::leavesUserFolder(dir, login.getUser(), request.scriptFile, true);
}

void RequestDispatcher::setWebDAV(UserDB* users, std::function<bool(const char*)> folderCheck)
{
    userDB = users;
    serverFolderCheck = std::move(folderCheck);
}

RequestDispatcher::ScriptHandler RequestDispatcher::parseHandler(const char* text)
{
    ScriptHandler handler;
    if (std::strncmp(text, "PHPFCGI", 7) == 0) {
        handler.kind = HandlerKind::PHP_FASTCGI;
        handler.argument = restAfter(text, 7);
    } else if (std::strcmp(text, "PHPBuildIn") == 0) {
        handler.kind = HandlerKind::PHP_BUILT_IN;
    } else if (std::strncmp(text, "FCGI ", 5) == 0) {
        handler.kind = HandlerKind::FASTCGI;
        handler.argument = restAfter(text, 5);
    } else {
        handler.kind = HandlerKind::CGI;
        handler.argument = text;
    }
    return handler;
}

void RequestDispatcher::answerGetHeadPost(HTTPRequest& request, HTTPIO& response)
{
    // The collection of the users' WebDAV folders has no folder of its own.
    if (request.vDir != nullptr && request.vDir->directory.length() == 0) {
        response.sendError(HTTP_STATUS_FORBIDDEN, COLLECTION_DETAIL, false);
        return;
    }
    if (request.vHost != nullptr && request.scriptExtension.length() > 0 &&
        request.vHost->cgi.containsKey(request.scriptExtension)) {
        ZuString handler(request.vHost->cgi.get(request.scriptExtension));
        runScript(request, response, handler);
        return;
    }
    sendStaticFile(request, response);
}

void RequestDispatcher::answerOptions(const HTTPRequest& request, HTTPIO& response)
{
    response.setStatus(HTTP_STATUS_OK);
    response.addHeaderLine(ZuFormattedString("Allow: %s", ALLOWED_METHODS));
    // RFC 4918 section 10.1: WebDAV clients (file managers, davfs2, rclone) talk WebDAV only to
    // a resource that names its compliance class. Class 1: there are no locks. A virtual
    // directory without WebDAV does not serve it.
    if (request.vDir == nullptr || request.vDir->webDAV)
        response.setHeader("DAV", "1");
    // RFC 9110 section 9.3.7: an OPTIONS answer without content carries Content-Length 0, so
    // the connection stays usable for HTTP/1.0 keep-alive clients too.
    response.setHeader("Content-Length", "0");
    response.sendHeaders();
}

void RequestDispatcher::answerNotImplemented(HTTPRequest& request, HTTPIO& response)
{
    ZuFormattedString detail("HTTP-Method %s is not implemented.",
                             static_cast<const char*>(request.method));
    response.sendError(httpStatus(501), detail, false);
}

void RequestDispatcher::runScript(HTTPRequest& request, HTTPIO& response,
                                  const char* handlerText)
{
    // Any WebDAV or FTP user can put files into the users' folders: they are never run.
    if (request.vDir != nullptr && request.vDir->webDAV) {
        answerUploadedScript(request, response);
        return;
    }
    // A script that is not there is not started: its interpreter could only fail, and its
    // failure would name the server's folders.
    OpenFileCache::Info script = OpenFileCache::forThread().status(
        std::string_view(static_cast<const char*>(request.scriptFile), request.scriptFile.length()));
    if (!script.isFile()) {
        answerNotFound(request, response, "File not found: %s, MimeType=%s");
        return;
    }
    std::int64_t start = 0;
    ZuSystem::getPerformanceCounter(start);
    if (config.convert_cgi_filenames) {
        ZuString latin1;
        if (!utf8ToLatin1(request.scriptFile, latin1))
            throw HTTPHeaderException(LATIN1_FAILURE, HTTP_STATUS_BAD_REQUEST);
        request.scriptFile = latin1;
    }
    executeScript(parseHandler(handlerText), request, response);
    if (loopScript.pending)
        loopScript.start = start;  // its time is logged when the loop ends it
    else
        logExecutionTime(start);
}

// A script in a user's WebDAV folder is a file like any other to the folder's owner, who stored
// it there (a backup or sync client reads it back); it is sent as plain bytes, never as a type a
// browser would render. Others, and POST, are refused.
void RequestDispatcher::answerUploadedScript(HTTPRequest& request, HTTPIO& response)
{
    const VDir& dir = *request.vDir;
    bool owner = dir.user.length() > 0 && request.remoteUser.equals(dir.user);
    int method = request.methodIndex;
    if (!owner || (method != METHOD_GET && method != METHOD_HEAD)) {
        response.sendError(HTTP_STATUS_FORBIDDEN, UPLOADED_SCRIPT_DETAIL, false);
        return;
    }
    // The resource is the whole path: "a.php/b" names b in the folder a.php, which must not lead
    // out of the user's folder either.
    request.scriptFile += request.pathInfo;
    request.scriptURI += request.pathInfo;
    request.pathInfo.clear();
    if (leavesUserFolder(request)) {
        response.sendError(HTTP_STATUS_FORBIDDEN, request.scriptURI, false);
        return;
    }
    request.mimeType = "application/octet-stream";
    sendStaticFile(request, response);
}

// The seam of the script gateways: PHP_FASTCGI goes to the FastCGI process pool, PHP_BUILT_IN
// to the embedded interpreter, FASTCGI to an outside FastCGI server and CGI to a child process.
// A gateway not built in refuses the script; its file is never sent as it stands.
void RequestDispatcher::executeScript(const ScriptHandler& handler, HTTPRequest& request,
                                      HTTPIO& response)
{
    const char* script = request.scriptFile;
    if (!blockingAllowed && loopScripts &&
        (handler.kind == HandlerKind::PHP_FASTCGI || handler.kind == HandlerKind::FASTCGI)) {
        // The loop speaks FastCGI itself, without a worker.
        bool pool = handler.kind == HandlerKind::PHP_FASTCGI;
        if (logged(2))
            log(pool ? ZuFormattedString("Execute: %s (PHPFCGI)", script)
                     : ZuFormattedString("Execute: %s (FCGI %s)", script,
                                         static_cast<const char*>(handler.argument)),
                2);
        loopScript.pending = true;
        loopScript.gateway =
            pool ? phpPoolGateway(handler.argument, request.phpIni) : handler.argument;
        return;
    }
    if (!blockingAllowed)
        throw HandOffRequired();
    // An error document served after this script is another script, with a line of its own.
    bool logExecute = logged(2) && !executeLogged;
    executeLogged = false;
    if (handler.kind == HandlerKind::PHP_FASTCGI) {
        if (logExecute)
            log(ZuFormattedString("Execute: %s (PHPFCGI)", script), 2);
        // The pool's process waits with this worker for a slow client: the wait counts among
        // the pool's, as a loop's exchange does.
        OutputBuffer::WaitsScope poolWaits(
            response.getOutput(), ClientWaits::scripts(),
            ClientWaits::shareOf(FCGIProcessPool::instance().getMaxProcesses()));
        FCGIClient client;
        client.setTimeout(config.fcgi_gateway_timeout);
        client.execute(phpPoolGateway(handler.argument, request.phpIni), request);
    } else if (handler.kind == HandlerKind::PHP_BUILT_IN) {
        if (logged(2))
            log(ZuFormattedString("Execute: %s (PHPBuildIn)", script), 2);
        phpExecuteScript(request);
    } else if (handler.kind == HandlerKind::CGI) {
        runCGI(handler.argument, request);
    } else if (handler.kind == HandlerKind::FASTCGI) {
        if (logExecute)
            log(ZuFormattedString("Execute: %s (FCGI %s)", script,
                                  static_cast<const char*>(handler.argument)),
                2);
        FCGIClient client;
        client.setTimeout(config.fcgi_gateway_timeout);
        client.execute(handler.argument, request);
    } else {
        response.sendError(httpStatus(501), "Script execution is not available.", false);
    }
}

// The text is made once per thread and pair of program and php.ini, and made again when it is
// older than the open-file cache's check interval: whether that php.ini names an error log is
// looked up on disk (two file checks), and a loop asks request after request.
const ZuString& RequestDispatcher::phpPoolGateway(const ZuString& program, const ZuString& phpIni)
{
    struct Made {
        std::string program;
        std::string phpIni;
        ZuString gateway;
        std::chrono::steady_clock::time_point at;
        bool valid = false;
    };
    thread_local Made made;
    auto now = std::chrono::steady_clock::now();
    if (!made.valid || now - made.at >= OpenFileCache::getCheckInterval() ||
        made.program != static_cast<const char*>(program) ||
        made.phpIni != static_cast<const char*>(phpIni)) {
        made.gateway = makePhpPoolGateway(program, phpIni);
        made.program = static_cast<const char*>(program);
        made.phpIni = static_cast<const char*>(phpIni);
        made.at = now;
        made.valid = true;
    }
    return made.gateway;
}

// "<command pattern> | <address pattern>" of the PHP pool: the program (default php-cgi from
// PATH), the host's php.ini unless the program names its own with "-c ", the error log file
// unless that php.ini names one (PHPErrorLog), and the slot's socket
// in the pool's private folder; the pool puts the slot number in place of "%i".
ZuString RequestDispatcher::makePhpPoolGateway(const ZuString& program, const ZuString& phpIni)
{
    // A handler list may name "php-cgi.exe" beside the program folder; php-cgi from PATH runs
    // in its place.
    ZuString command(program.length() == 0 ? "php-cgi" : static_cast<const char*>(program));
    for (const char* windowsName : {".\\php-cgi.exe", "./php-cgi.exe"}) {
        std::size_t n = std::strlen(windowsName);
        const char* text = program;
        if (std::strncmp(text, windowsName, n) == 0 && (text[n] == '\0' || text[n] == ' ')) {
            command = "php-cgi";
            command += text + n;
        }
    }
    if (program.indexOf("-c ") < 0 && phpIni.length() > 0)
        command += ZuFormattedString(" -c \"%s\"", static_cast<const char*>(phpIni));
    command += PHPErrorLog::commandLineOption(command);
    ZuString address(FCGIProcessPool::instance().getSocketFolder());
    // The server's process id, asked once: every PHP request names it.
    static const unsigned long serverPid = static_cast<unsigned long>(getpid());
    address += ZuFormattedString("/CorvanePipe_%lu_%%i", serverPid);
    command += " -b ";
    command += address;
    command += " | ";
    command += address;
    return command;
}

void RequestDispatcher::logExecutionTime(std::int64_t start)
{
    std::int64_t end = 0;
    std::int64_t frequency = 0;
    if (logged(2) && ZuSystem::getPerformanceCounter(end) &&
        ZuSystem::getPerformanceFrequency(frequency) && frequency > 0)
        log(ZuFormattedString("Script execution time = %.6f sec",
                              static_cast<double>(end - start) / static_cast<double>(frequency)),
            2);
}

// A CGI program: the script itself for a handler starting with "$", else the handler's program
// with the script file as its last argument. The script path is quoted as one word, so no file
// name can add arguments or name another program.
void RequestDispatcher::runCGI(const ZuString& handler, HTTPRequest& request)
{
    log(ZuFormattedString("Execute: %s (CGI %s)", static_cast<const char*>(request.scriptFile),
                          static_cast<const char*>(handler)),
        2);
    ZuString script = Process::quoteArgument(request.scriptFile);
    ZuString commandLine = handler.startsWith('$') ? script : handler + " " + script;
    CGIProcess cgi;
    cgi.setTimeout(config.receive_timeout);
    cgi.execute(commandLine, request);
}

// The WebDAV methods: the handler logs the user in (answering 401 itself when that fails) and
// names the user for the access log.
void RequestDispatcher::answerWebDAV(HTTPRequest& request, HTTPIO& response,
                                     ZuString& currentUser)
{
    // Logins, file operations and request bodies: a worker's work.
    if (!blockingAllowed)
        throw HandOffRequired();
    WebDAV handler(&request, userDB);
    currentUser = handler.getUser();
    if (!handler.isLoggedIn())
        return;
    handler.setServerFolderCheck(serverFolderCheck);
    // The handler names the whole path as the resource (no PATH_INFO is split off), which the
    // walk did not check yet.
    if ((serverFolderCheck && serverFolderCheck(request.scriptFile)) ||
        handler.leavesOwnFolder(request.scriptFile)) {
        response.sendError(HTTP_STATUS_FORBIDDEN, request.scriptURI, false);
        return;
    }
    // Whatever changes files is told to the open-file caches before its answer goes out, and
    // once more when it ends (an answer may have gone out before the last change).
    bool changes = request.methodIndex >= METHOD_MKCOL;
    response.setChangesFiles(changes);
    struct ChangeNotice {
        bool changes;
        ~ChangeNotice()
        {
            if (changes)
                OpenFileCache::noteChange();
        }
    } notice{changes};
    try {
        switch (request.methodIndex) {
        case METHOD_PROPFIND: handler.propfind(); break;
        case METHOD_PROPPATCH: handler.proppatch(); break;
        case METHOD_MKCOL: handler.mkcol(); break;
        case METHOD_PUT: handler.put(); break;
        case METHOD_DELETE: handler.remove(); break;
        case METHOD_MOVE: handler.move(false); break;
        case METHOD_COPY: handler.copy(); break;
        default: answerNotImplemented(request, response); break;
        }
    } catch (ZuFileNotFoundException&) {
        answerNotFound(request, response, "WebDAV resource not found: %s, MimeType=%s");
    }
}

void RequestDispatcher::sendStaticFile(HTTPRequest& request, HTTPIO& response)
{
    HTTPRange range = HTTPRange::parse(request.getHeader("RANGE", ""));
    const char* validator = request.getHeader("IF-MODIFIED-SINCE", nullptr);
    if (validator == nullptr)
        validator = request.getHeader("IF-RANGE", "");
    if (!response.sendFileIfPresent(request.scriptFile, request.mimeType,
                                    request.methodIndex == METHOD_HEAD, validator, range))
        answerNotFound(request, response, "File not found: %s, MimeType=%s");
}

// 404 with the notice (a format of the file and the MIME type) at level 2.
void RequestDispatcher::answerNotFound(HTTPRequest& request, HTTPIO& response,
                                       const char* notice)
{
    if (logged(2))
        log(ZuFormattedString(notice, static_cast<const char*>(request.scriptFile),
                              static_cast<const char*>(request.mimeType)),
            2);
    response.sendError(HTTP_STATUS_NOT_FOUND, request.scriptURI, false);
}

// The type by the extension of the file name, for the host's MIME table (its default type for
// unknown extensions). A type that a .htaccess rule set is kept.
void RequestDispatcher::chooseMimeType(HTTPRequest& request)
{
    if (request.vHost == nullptr)
        return;
    ZuString extension;
    ZuSystem::extractFileExtension(request.fileName, extension);
    extension.toLowerCase();
    request.mimeType = request.vHost->mimeTypes.getType(extension);
}

bool RequestDispatcher::logged(int level) const
{
    return control != nullptr && control->isLogged(level);
}

void RequestDispatcher::log(const char* message, int level)
{
    if (logged(level))
        control->log(message, level, info);
}
