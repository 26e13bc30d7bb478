#pragma once
// RequestDispatcher: produces the answer of a request that the folder walk (RequestPipeline)
// mapped and did not answer itself: the directory listing of a folder without index file, a
// script through the handler its virtual host names for the extension, a static file, the OPTIONS
// answer, the refusal of TRACE and CONNECT, or a WebDAV method.
//
// Script handlers (values of a host's cgi.txt table), tested in this order:
//     "PHPFCGI[ program and options]"  PHP through the pool of PHP FastCGI processes
//     "PHPBuildIn"                     the embedded PHP interpreter
//     "FCGI <address>"                 an outside FastCGI server
//     anything else                    a CGI program ("$..." runs the script file itself)
// The gateways that run them are reached through executeScript; a gateway not built in answers
// 501 and the script file is never sent as a static file (its source may hold secrets). A script
// file that does not exist answers 404 before any gateway starts. Scripts inside WebDAV folders
// (the users' upload folders) are never run, whatever their handler: a GET or HEAD of the
// folder's logged-in owner gets the file's bytes as application/octet-stream (so WebDAV clients
// can read back what they stored), anything else is refused with 403; so is content of a user
// folder that a symbolic link leads out of it (but for the administrator).
// The WebDAV methods go to a WebDAV handler, which logs the user in.
//
// On an event loop (blocking not allowed) the answers that can block, a script and a WebDAV
// method, are not started: HandOffRequired is thrown before anything is sent, and a worker
// answers the request from the start. A FastCGI script (PHPFCGI, FCGI) is left to the loop
// instead when it asks for it (setLoopScripts): the loop speaks FastCGI itself.
//
// One dispatcher serves the requests of a connection on one thread; it owns nothing it is
// given.

#include "ZuString.h"

#include <functional>
#include <cstdint>

class CorvaneControl;
class HTTPIO;
class HTTPRequest;
class UserDB;
struct ConnectionInfo;
struct ServerCFG;

class RequestDispatcher {
public:
    // Method indexes (HTTPRequest::methodIndex): the order of HTTPRequestParser::METHODS, which
    // must agree with this list.
    static constexpr int METHOD_GET = 0;
    static constexpr int METHOD_HEAD = 1;
    static constexpr int METHOD_POST = 2;
    static constexpr int METHOD_TRACE = 3;
    static constexpr int METHOD_CONNECT = 4;
    static constexpr int METHOD_OPTIONS = 5;
    static constexpr int METHOD_PROPFIND = 6;
    static constexpr int METHOD_PROPPATCH = 7;
    static constexpr int METHOD_MKCOL = 8;
    static constexpr int METHOD_PUT = 9;
    static constexpr int METHOD_DELETE = 10;
    static constexpr int METHOD_MOVE = 11;
    static constexpr int METHOD_COPY = 12;

    // The methods the OPTIONS answer names.
    static constexpr const char* ALLOWED_METHODS =
        "GET,HEAD,POST,OPTIONS,PROPFIND,PROPPATCH,MKCOL,PUT,DELETE,MOVE,COPY";
    // The detail of the refusal of GET, HEAD and POST on the "/webdav-users/" collection.
    static constexpr const char* COLLECTION_DETAIL =
        "Take format /webdav-users/&lt:user&gt/&lt:filename&gt";

    // The kinds of script handler.
    enum class HandlerKind { PHP_FASTCGI, PHP_BUILT_IN, FASTCGI, CGI };
    struct ScriptHandler {
        HandlerKind kind = HandlerKind::CGI;
        // PHP_FASTCGI: the program and its options, trimmed ("" = the pool's default program);
        // FASTCGI: the server's address, trimmed; CGI: the whole handler text.
        ZuString argument;
    };

    // What the folder walk found out: the target is an existing folder, and where the index-file
    // search stopped (equal to indexFilesCount when no index file was found).
    struct WalkResult {
        bool isDir = false;
        int indexCounter = 0;
        bool listingRefused = false;  // an .htaccess file of the folder or above refuses listings
    };

    // config gives show_directory_index, indexFilesCount, convert_cgi_filenames; control (may be
    // null) and info are the log target and the connection's prefix.
    RequestDispatcher(const ServerCFG& config, CorvaneControl* control, const ConnectionInfo* info);

    // The user table of the WebDAV logins (null: only the administrator logs in) and the check
    // of the server's own folders that WebDAV destinations get (empty: none).
    void setWebDAV(UserDB* users, std::function<bool(const char*)> serverFolderCheck);
    // Whether answers that can block may run here (true on a worker, the default).
    void setBlockingAllowed(bool allowed) { blockingAllowed = allowed; }

    // A FastCGI script that the event loop runs itself: dispatch leaves it here instead of
    // throwing HandOffRequired (when setLoopScripts is on), having logged its "Execute:" line.
    struct LoopScript {
        bool pending = false;
        ZuString gateway;     // as FCGIClient::execute takes it
        std::int64_t start = 0;  // the performance counter when it started
    };
    void setLoopScripts(bool on) { loopScripts = on; }
    // The loop has logged the "Execute:" line of the request a worker now runs again: the
    // worker's first script does not log it twice.
    void setExecuteLogged(bool logged) { executeLogged = logged; }
    LoopScript& getLoopScript() { return loopScript; }
    // Logs "Script execution time = ..." since start (level 2).
    void logExecutionTime(std::int64_t start);

    // Answers the request. currentUser receives the user of a WebDAV login (the access log's user
    // for WebDAV methods); it is left alone for the other methods. Throws the failures of the
    // answer (ZuSocketException, HTTPHeaderException 400 for a script file name without a
    // Latin-1 form when convert_cgi_filenames is on, ErrorPageException of an error document),
    // which the error mapping turns into answers, and HandOffRequired (see above).
    void dispatch(HTTPRequest& request, HTTPIO& response, const WalkResult& walk,
                  ZuString& currentUser);

    // The handler a cgi.txt text names.
    static ScriptHandler parseHandler(const char* text);

private:
    void answerGetHeadPost(HTTPRequest& request, HTTPIO& response);
    void answerOptions(const HTTPRequest& request, HTTPIO& response);
    void answerNotImplemented(HTTPRequest& request, HTTPIO& response);
    void runScript(HTTPRequest& request, HTTPIO& response, const char* handlerText);
    void answerUploadedScript(HTTPRequest& request, HTTPIO& response);
    void executeScript(const ScriptHandler& handler, HTTPRequest& request, HTTPIO& response);
    void runCGI(const ZuString& handler, HTTPRequest& request);
    static const ZuString& phpPoolGateway(const ZuString& program, const ZuString& phpIni);
    static ZuString makePhpPoolGateway(const ZuString& program, const ZuString& phpIni);
    void answerWebDAV(HTTPRequest& request, HTTPIO& response, ZuString& currentUser);
    static bool leavesUserFolder(HTTPRequest& request);
    void sendStaticFile(HTTPRequest& request, HTTPIO& response);
    void answerNotFound(HTTPRequest& request, HTTPIO& response, const char* notice);
    static void chooseMimeType(HTTPRequest& request);
    // A line of level would be written (callers skip formatting it otherwise).
    bool logged(int level) const;
    void log(const char* message, int level);

    const ServerCFG& config;
    CorvaneControl* control;
    const ConnectionInfo* info;
    UserDB* userDB = nullptr;
    std::function<bool(const char*)> serverFolderCheck;
    bool blockingAllowed = true;
    bool loopScripts = false;
    bool executeLogged = false;
    LoopScript loopScript;
};
