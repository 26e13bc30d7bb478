// The answer chosen for a walked request: listing, static file, script handler, OPTIONS and the
// refused methods.

#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "serve/RequestDispatcher.h"
#include "runtime/ServerCFG.h"

#include "ZuException.h"

#include "http/HttpConnection.h"
#include "http/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Copies by length and not up to the first NUL, so a value with a NUL byte in it is compared
// whole.
std::string str(const ZuString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}

// One request of method for scriptPath below a temporary document root, answered by a
// dispatcher on a fresh connection.
class Dispatch {
public:
    // Fills in by hand the request fields that the dispatcher reads, so no parser or folder walk
    // is needed. The file itself is not created here: a test writes it below root, or leaves it
    // out to get a missing one.
    Dispatch(const char* method, int methodIndex, const std::string& scriptPath)
        : io(&control, &connection.socket()), request(&control, &io)
    {
        host.mimeTypes.load((root.path() + "/no-mime.txt").c_str());  // the built-in list
        io.reset();
        io.setRequest(&request);
        request.method = method;
        request.methodIndex = methodIndex;
        request.vHost = &host;
        request.documentRoot = root.path().c_str();
        request.scriptPath = scriptPath.c_str();
        request.scriptURI = scriptPath.c_str();
        request.scriptFile = (root.path() + scriptPath).c_str();
        // The name is what follows the last slash: "/Page.HTML" gives "Page.HTML" and "/docs/"
        // gives an empty name.
        std::size_t slash = scriptPath.rfind('/');
        request.fileName = scriptPath.substr(slash + 1).c_str();
    }

    // executeLogged: the request comes from a loop that logged its "Execute:" line.
    httptest::Response run(RequestDispatcher::WalkResult walk = {}, bool executeLogged = false)
    {
        // The dispatcher is built here and not in the constructor, so a test can still change
        // config, host and request after creating the object.
        RequestDispatcher dispatcher(config, &control, nullptr);
        dispatcher.setExecuteLogged(executeLogged);
        // user is filled by the call and can be read by the test afterwards. If dispatch() throws,
        // finish() and the parsing are skipped and the exception reaches the test.
        dispatcher.dispatch(request, io, walk, user);
        io.finish();
        return httptest::parseResponse(connection.received());
    }

    // The order of these members matters. They are built from top to bottom, and io is given
    // control and the connection's socket, and request is given control and io, so those must come
    // first. Destruction runs the other way round.
    httptest::TempDir root;
    ServerCFG config;
    VHostCFG host;
    ZuString user;
    httptest::RecordingControl control;
    httptest::Connection connection;
    HTTPIO io;
    HTTPRequest request;
};

}  // namespace

TEST(RequestDispatcherTest, OptionsAnswersTheAllowLineWithoutBody)
{
    // The answer must be the same for a file and for a folder. Passing indexFilesCount as the
    // counter stands for "no index file found", the state in which a GET could produce a listing.
    for (bool isDir : {false, true}) {
        Dispatch d("OPTIONS", RequestDispatcher::METHOD_OPTIONS, "/");
        httptest::Response r = d.run({isDir, d.config.indexFilesCount});
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.header("Allow"),
                  "GET,HEAD,POST,OPTIONS,PROPFIND,PROPPATCH,MKCOL,PUT,DELETE,MOVE,COPY");
        EXPECT_EQ(r.header("Content-Length"), "0");
        EXPECT_EQ(r.body, "");
    }
}

TEST(RequestDispatcherTest, OptionsNamesWebDAVExceptInDirectoriesWithoutIt)
{
    // webDAV keeps its default here, which the last case below relies on to be off.
    VDir plain("/srv/plain");
    VDir dav("/srv/dav");
    dav.webDAV = true;
    struct Case {
        VDir* dir;
        const char* expected;
    } cases[] = {{nullptr, "1"}, {&dav, "1"}, {&plain, ""}};
    // A request outside any virtual directory, the null case, names WebDAV like one whose
    // directory allows it. An absent header reads as an empty string.
    for (const Case& c : cases) {
        Dispatch d("OPTIONS", RequestDispatcher::METHOD_OPTIONS, "/");
        d.request.vDir = c.dir;
        EXPECT_EQ(d.run().header("DAV"), c.expected);
    }
}

TEST(RequestDispatcherTest, WebDAVMethodsAskForTheirLoginAndNameTheUser)
{
    // Walks through the WebDAV methods by number, which relies on their constants being
    // consecutive. The method text "WEBDAV" is no real method: the index selects the action.
    for (int index = RequestDispatcher::METHOD_PROPFIND; index <= RequestDispatcher::METHOD_COPY;
         ++index) {
        Dispatch d("WEBDAV", index, "/a.txt");
        d.root.write("a.txt", "content of a");
        d.request.webDAV = true;
        // No account is set up for this login, so it has to fail. Its name must still be reported
        // through user.
        d.request.headers.put("AUTHORIZATION", "Basic bWFsbG9yeTp4");  // mallory:x
        httptest::Response r = d.run();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 401 Unauthorized") << index;
        EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Login for WebDAV required\"");
        EXPECT_EQ(str(d.user), "mallory");
        // "content of a" has 12 bytes. The size shows that no refused method changed the file, and
        // file_size() throws if one of them deleted or moved it.
        EXPECT_EQ(std::filesystem::file_size(d.root.path() + "/a.txt"), 12u);
    }
}

TEST(RequestDispatcherTest, TraceAndConnectAreNotImplemented)
{
    struct Case {
        const char* method;
        int index;
    } cases[] = {{"TRACE", RequestDispatcher::METHOD_TRACE},
                 {"CONNECT", RequestDispatcher::METHOD_CONNECT}};
    for (const Case& c : cases) {
        Dispatch d(c.method, c.index, "/a.txt");
        // The file exists, so the 501 comes from the method and not from a missing target.
        d.root.write("a.txt", "content of a");
        httptest::Response r = d.run();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 501 Not Implemented") << c.method;
        EXPECT_NE(r.body.find("HTTP-Method " + std::string(c.method) + " is not implemented."),
                  std::string::npos)
            << c.method;
        // No user is named, because these methods are turned down without a login being evaluated.
        EXPECT_EQ(str(d.user), "") << c.method;
    }
}

TEST(RequestDispatcherTest, AFolderWithoutIndexFileIsListedOnlyWhenListingsAreOn)
{
    // An indexCounter of 3 means that no index file was found, while 1 means that one was chosen.
    // The last row has listings switched off and still expects 403 instead of 404, so the
    // .htaccess refusal comes before that setting.
    struct Case {
        const char* method;
        int index;
        bool show;
        int indexCounter;
        int status;
        bool listing;
        bool refused = false;  // an .htaccess file said "Options -Indexes"
    } cases[] = {
        {"GET", RequestDispatcher::METHOD_GET, true, 3, 200, true},
        {"POST", RequestDispatcher::METHOD_POST, true, 3, 200, true},
        {"GET", RequestDispatcher::METHOD_GET, false, 3, 404, false},  // a folder is no file
        {"GET", RequestDispatcher::METHOD_GET, true, 1, 404, false},   // index file chosen
        {"OPTIONS", RequestDispatcher::METHOD_OPTIONS, true, 3, 200, false},
        {"GET", RequestDispatcher::METHOD_GET, true, 3, 403, false, true},
        {"HEAD", RequestDispatcher::METHOD_HEAD, false, 3, 403, false, true},
    };
    for (const Case& c : cases) {
        Dispatch d(c.method, c.index, "/docs/");
        // A file inside makes the folder exist on disk, so the 404 rows are about the rules and
        // not about an absent folder.
        d.root.write("docs/file.txt", "x");
        d.config.show_directory_index = c.show;
        httptest::Response r = d.run({true, c.indexCounter, c.refused});
        std::string where = std::string(c.method) + " " + std::to_string(c.show) + " " +
                            std::to_string(c.indexCounter);
        // "HTTP/1.1 " is nine characters long, so the three characters from position 9 are the
        // status code.
        EXPECT_EQ(r.statusLine.substr(9, 3), std::to_string(c.status)) << where;
        EXPECT_EQ(r.body.find("Index of /docs/") != std::string::npos, c.listing) << where;
    }
}

TEST(RequestDispatcherTest, StaticFilesGetTheirTypeAndAMissingOneIsLogged)
{
    // The extension is in upper case on purpose: the type must be found without regard to case,
    // while the file is opened under its exact name.
    Dispatch page("GET", RequestDispatcher::METHOD_GET, "/Page.HTML");
    page.root.write("Page.HTML", "<p>x</p>");
    httptest::Response r = page.run();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.body, "<p>x</p>");

    Dispatch typed("GET", RequestDispatcher::METHOD_GET, "/data.html");
    typed.root.write("data.html", "{}");
    // A type that is already set wins over the one the extension .html would give.
    typed.request.mimeType = "application/json";  // set by a .htaccess rule
    EXPECT_EQ(typed.run().header("Content-Type"), "application/json");

    // HEAD for a file that was never written. The log line, at level 2, holds the full path and
    // the type text/plain, so the type is known even though the file is not there.
    Dispatch missing("HEAD", RequestDispatcher::METHOD_HEAD, "/gone.txt");
    r = missing.run();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(missing.control.logged(
        2, "File not found: " + missing.root.path() + "/gone.txt, MimeType=text/plain"));
}

TEST(RequestDispatcherTest, TheUsersCollectionIsRefusedForContent)
{
    Dispatch d("GET", RequestDispatcher::METHOD_GET, "/");
    // A virtual directory without a folder path: it stands for the parent of the user folders,
    // which has nothing to serve itself. The answer is a 403 that explains the form a path must
    // have.
    VDir collection;
    collection.loginRequired = true;
    collection.webDAV = true;
    d.request.vDir = &collection;
    httptest::Response r = d.run();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_NE(r.body.find("Take format /webdav-users/"), std::string::npos);
}

TEST(RequestDispatcherTest, ScriptsGoToTheirHandlerAndAreNeverSentAsFiles)
{
    Dispatch d("GET", RequestDispatcher::METHOD_GET, "/app.php");
    d.root.write("app.php", "<?php $secret = 1; ?>");
    // The handler is looked up by extension, so both the table entry and the request's
    // scriptExtension are needed. Without them the file would be treated as a static one.
    d.host.cgi.put(".php", "PHPBuildIn");
    d.request.scriptExtension = ".php";
    httptest::Response r = d.run();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 501 Not Implemented");
    // Even when the handler cannot run the script, its source must not appear in the answer.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST(RequestDispatcherTest, ScriptsInAUserFolderAreNeverRunAndOnlyTheirOwnerReadsThem)
{
    // The folder belongs to bob. He may read a script with GET or HEAD and gets 404 for one that
    // is not there, but his POST is refused, and so is a GET by the administrator or without a
    // login.
    struct Case {
        const char* method;
        int methodIndex;
        const char* loggedIn;  // the request's login user
        const char* path;
        const char* status;
        const char* body;      // null: the refusal page
    } cases[] = {
        {"GET", RequestDispatcher::METHOD_GET, "bob", "/run.php", "200 OK", "<?php echo 1;"},
        {"HEAD", RequestDispatcher::METHOD_HEAD, "bob", "/run.php", "200 OK", ""},
        {"GET", RequestDispatcher::METHOD_GET, "bob", "/run.php/inner.txt", "200 OK", "inner"},
        {"GET", RequestDispatcher::METHOD_GET, "bob", "/gone.php", "404 Not Found", nullptr},
        {"POST", RequestDispatcher::METHOD_POST, "bob", "/run.php", "403 Forbidden", nullptr},
        {"GET", RequestDispatcher::METHOD_GET, "cvadmin", "/run.php", "403 Forbidden", nullptr},
        {"GET", RequestDispatcher::METHOD_GET, "", "/run.php", "403 Forbidden", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " as " + c.loggedIn);
        std::string path = c.path;
        // Cuts after ".php": "/run.php/inner.txt" becomes the script path "/run.php" and the path
        // info "/inner.txt". The other paths leave the path info empty.
        std::size_t split = path.find(".php") + 4;
        Dispatch d(c.method, c.methodIndex, path.substr(0, split));
        d.root.write("run.php", "<?php echo 1;");
        d.host.cgi.put(".php", "PHPBuildIn");
        d.request.scriptExtension = ".php";
        d.request.pathInfo = path.substr(split).c_str();
        // With path info the name run.php has to be a folder. The file written above is removed
        // first, because a file and a folder cannot share one name.
        if (d.request.pathInfo.length() > 0) {
            // The folder "run.php" of the case holds inner.txt.
            std::filesystem::remove(d.root.path() + "/run.php");
            std::filesystem::create_directory(d.root.path() + "/run.php");
            d.root.write("run.php/inner.txt", "inner");
        }
        VDir folder(d.root.path().c_str());
        folder.user = "bob";
        folder.loginRequired = true;
        folder.webDAV = true;
        d.request.vDir = &folder;
        // Access depends on this name matching folder.user; an empty name stands for a request
        // without a login.
        d.request.remoteUser = c.loggedIn;
        httptest::Response r = d.run();
        EXPECT_EQ(r.statusLine, std::string("HTTP/1.1 ") + c.status);
        // HEAD has an empty body but not a null one, so its type is checked too. The script is
        // sent as plain bytes and not under a script or text type.
        if (c.body != nullptr) {
            EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
            EXPECT_EQ(r.body, c.body);
        } else {
            EXPECT_EQ(r.body.find("echo"), std::string::npos);
        }
    }
}

TEST(RequestDispatcherTest, EveryScriptRunLogsItsExecutionTimeOnce)
{
    // One handler runs the script and the other answers 501, so the execution time must be logged
    // on both ways out.
    struct Case {
        const char* handler;
        const char* execute;  // the notice of the gateway's start
        const char* status;
    } cases[] = {
        {"$", "Execute: %s (CGI $)", "HTTP/1.1 200 OK"},
        {"PHPBuildIn", "Execute: %s (PHPBuildIn)", "HTTP/1.1 501 Not Implemented"},
    };
    for (const Case& c : cases) {
        Dispatch d("GET", RequestDispatcher::METHOD_GET, "/run.cgi");
        // The script prints its own header block, a blank line and then the body, as a CGI program
        // must. write() returns the full path, which the log line is expected to contain.
        std::string file = d.root.write("run.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n"
                                                   "\\r\\nran'\n");
        // The script needs the execute bit to be started through its #! line. This call replaces
        // the file's mode instead of adding to it.
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        d.host.cgi.put(".cgi", c.handler);
        d.request.scriptExtension = ".cgi";
        httptest::Response r = d.run();
        EXPECT_EQ(r.statusLine, c.status) << c.handler;
        std::string execute = c.execute;
        // The path lies in a temporary folder and is known only at run time, so it is put in place
        // of the two characters "%s".
        execute.replace(execute.find("%s"), 2, file);
        EXPECT_TRUE(d.control.logged(2, execute)) << c.handler;
        // Exactly one line is expected: a second would mean that the run was timed twice.
        EXPECT_EQ(d.control.count(2, "Script execution time = "), 1) << c.handler;
    }
}

// A FastCGI request that its loop handed to a worker had its "Execute:" line logged there.
TEST(RequestDispatcherTest, AFastCgiRequestHandedOnByItsLoopIsNotLoggedTwice)
{
    // The two turns differ only in the flag, so a difference in the log comes from it alone.
    for (bool handedOn : {false, true}) {
        Dispatch d("GET", RequestDispatcher::METHOD_GET, "/page.php");
        d.root.write("page.php", "<?php echo 1;");
        d.host.cgi.put(".php", "FCGI 127.0.0.1:1");  // nobody answers there
        d.request.scriptExtension = ".php";
        // The refused connection fails the request (the error mapping answers it).
        EXPECT_THROW(d.run({}, handedOn), ZuException) << handedOn;
        // Without the flag the line is present although the connection failed, so it is written
        // before the attempt to connect.
        EXPECT_EQ(d.control.count(2, "Execute: "), handedOn ? 0 : 1) << handedOn;
    }
}

TEST(RequestDispatcherTest, ScriptFileNamesWithoutLatin1FormAreRefusedWhenConverted)
{
    // The names are UTF-8. The two bytes C3 A4 become the single byte E4, while the three bytes of
    // the euro sign either cause a 400 or stay as they are when conversion is off.
    struct Case {
        bool convert;
        const char* name;
        int status;       // of the HTTPHeaderException, 0 when none
        const char* file; // scriptFile afterwards, below the root
    } cases[] = {
        {true, "/\xE2\x82\xAC.php", 400, nullptr},         // the euro sign has no Latin-1 form
        {true, "/\xC3\xA4.php", 0, "/\xE4.php"},           // a-umlaut becomes one byte
        {false, "/\xE2\x82\xAC.php", 0, "/\xE2\x82\xAC.php"},  // passed on unchanged
    };
    for (const Case& c : cases) {
        Dispatch d("GET", RequestDispatcher::METHOD_GET, c.name);
        // The + 1 skips the leading slash, since write() is given names relative to the root. The
        // file keeps its UTF-8 name even in the case where the request's name is converted.
        d.root.write(c.name + 1, "<?php ?>");
        d.config.convert_cgi_filenames = c.convert;
        d.host.cgi.put(".php", "PHPFCGI");
        d.request.scriptExtension = ".php";
        int status = 0;
        std::string message;
        // The answer is ignored here. What counts is whether the conversion throws and which file
        // name it leaves in the request.
        try {
            d.run();
        } catch (HTTPHeaderException& e) {
            status = e.getStatus().code;
            message = e.getMessage();
        }
        EXPECT_EQ(status, c.status) << c.name;
        // A refused case has a null file, so the name is compared only when no exception is
        // expected; adding null to a string would be undefined behaviour.
        if (c.status != 0)
            EXPECT_EQ(message, "Unicode characters found in script filename. Change "
                               "convert_cgi_filenames in cfg/speed.txt");
        else
            EXPECT_EQ(str(d.request.scriptFile), d.root.path() + c.file) << c.name;
    }
}

// A script file that is not there answers 404 before any gateway starts, whatever the handler:
// no interpreter runs, and nothing in the answer names the server's folders.
TEST(RequestDispatcherTest, MissingScriptsAnswer404BeforeAnythingStarts)
{
    // One row for each kind of handler, all with a path that was never written. The last row names
    // an existing folder and adds path info, since a check for mere existence would let that one
    // through.
    struct Case {
        const char* handler;
        const char* path;
        const char* pathInfo;
    } cases[] = {
        {"/usr/bin/python3", "/missing.py", ""},
        {"$", "/missing.py", ""},
        {"PHPFCGI", "/missing.py", ""},
        {"PHPBuildIn", "/missing.py", ""},
        {"FCGI 127.0.0.1:1", "/missing.py", ""},
        {"/usr/bin/python3", "/folder.py", "/extra"},  // a folder is no script either
    };
    for (const Case& c : cases) {
        Dispatch d("GET", RequestDispatcher::METHOD_GET, c.path);
        // The folder is made for every row, but only the last one asks for it.
        d.root.write("folder.py/inside.txt", "x");
        d.host.cgi.put(".py", c.handler);
        d.request.scriptExtension = ".py";
        d.request.pathInfo = c.pathInfo;
        httptest::Response r = d.run();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found") << c.handler << " " << c.path;
        // The answer may repeat the path the client sent, but not the temporary root in front of
        // it. The full path belongs in the log, which is checked below.
        EXPECT_EQ(r.body.find(d.root.path()), std::string::npos) << c.handler;
        EXPECT_NE(r.body.find(c.path), std::string::npos) << c.handler;
        // The "Execute:" line is written when a gateway starts, so its absence shows that the file
        // check comes first.
        EXPECT_EQ(d.control.count(2, "Execute: "), 0) << c.handler;
        EXPECT_TRUE(d.control.logged(2, "File not found: " + d.root.path() + c.path +
                                             ", MimeType=" + str(d.request.mimeType)))
            << c.handler;
    }
}

TEST(RequestDispatcherTest, HandlerTexts)
{
    using Kind = RequestDispatcher::HandlerKind;
    // A keyword counts only as a whole word: "PHPBuildInX" is an ordinary CGI program. "FCGI"
    // without an address is one as well, whereas "PHPFCGI" may stand alone. Blanks around the
    // argument are dropped but those inside it stay.
    struct Case {
        const char* text;
        Kind kind;
        const char* argument;
    } cases[] = {
        {"PHPFCGI", Kind::PHP_FASTCGI, ""},
        {"PHPFCGI  /usr/bin/php-cgi -c /etc/php.ini ", Kind::PHP_FASTCGI,
         "/usr/bin/php-cgi -c /etc/php.ini"},
        {"PHPBuildIn", Kind::PHP_BUILT_IN, ""},
        {"PHPBuildInX", Kind::CGI, "PHPBuildInX"},
        {"FCGI 127.0.0.1:9000 ", Kind::FASTCGI, "127.0.0.1:9000"},
        {"FCGI", Kind::CGI, "FCGI"},
        {"/usr/bin/perl", Kind::CGI, "/usr/bin/perl"},
        {"$", Kind::CGI, "$"},
    };
    for (const Case& c : cases) {
        // The parser is called without a dispatcher object or a request, so the texts are tested
        // apart from running anything.
        RequestDispatcher::ScriptHandler handler = RequestDispatcher::parseHandler(c.text);
        EXPECT_EQ(handler.kind, c.kind) << c.text;
        EXPECT_EQ(str(handler.argument), c.argument) << c.text;
    }
}
