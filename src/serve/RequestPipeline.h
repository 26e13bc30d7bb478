#pragma once
// RequestPipeline: the walk of a request between parsing and answering. It maps the request
// target to a file of the chosen virtual host and runs, in this order:
//   1. URI resolution (virtual directories, percent-decoding, confinement to the root);
//   2. access: the server's own folders (cfg/, log/, cvadmin/cfg/ of the program folder) are
//      refused whatever the document root is, and a virtual directory with a login asks for it;
//   3. the folder pass: a folder addressed without its final "/" is redirected to it (301), an
//      index file is appended, every folder level from the file's up to the document root is
//      checked for a "forbidden" marker file and its .htaccess file is loaded; a marked folder
//      and a name starting with ".ht" answer 403; then the .htaccess engine runs;
//   4. when a .htaccess rule moved the target into another existing folder, the walk runs again
//      from step 2 for the new target, at most MAX_PASSES more times. A target a rule changed
//      without a further pass still gets step 2, the marker and ".ht" checks and the .htaccess
//      logins of its folder, so a rewrite never reaches a protected, marked or hidden file.
// WebDAV requests skip the index file, markers and .htaccess.
//
// The pipeline either answers the request itself (error page, redirect, login request, an
// answer of a .htaccess directive) or leaves it mapped for the dispatcher.
//
// One pipeline serves the requests of a connection on the worker's thread; it owns nothing it
// is given. Marker look-ups are cached per thread by folder and validated by the folder's
// modification time.

#include "RequestDispatcher.h"

#include "ZuString.h"

#include <string>
#include <vector>

class HTTPIO;
class HTTPRequest;
class ModRewrite;
class VHostTable;
struct ServerCFG;
struct VDir;

class RequestPipeline {
public:
    // Extra passes after rewrites that moved the target into another folder.
    static constexpr int MAX_PASSES = 10;
    static constexpr const char* DIRECTORY_REALM = "Login for directory required";
    static constexpr const char* MARKER_FILE = "forbidden";

    // config gives indexFiles, indexFilesCount and htaccess_support; hosts the user table and
    // the program folder; modRewrite is the worker's .htaccess engine (null: none).
    RequestPipeline(const ServerCFG& config, VHostTable& hosts, ModRewrite* modRewrite);

    // Walks the request target (the request line's, or the path of an error document) for
    // request, whose virtual host is chosen. True when the request was answered; false when it
    // goes on to the dispatcher with walk filled in. Throws HTTPHeaderException (400 for a bad
    // URI or a path above the root, the .htaccess engine's 403 and 500), the engine's
    // ZuException for a broken .htaccess file, ErrorPageException and ZuSocketException of the
    // answers.
    bool run(HTTPRequest& request, HTTPIO& response, const char* target,
             RequestDispatcher::WalkResult& walk);

    // The folder of scriptPath below the document root, without its final "/", "\" read as
    // "/": "/a/b" for "/a/b/x.php" and for "/a/b/", "" for "/x.php" and for "/".
    static void directoryOf(const char* scriptPath, ZuString& out);
    // The folder levels of directory, deepest first: directory itself, each shorter prefix that
    // ends before a "/", and last, once, the document root "".
    static std::vector<std::string> levelsOf(const char* directory);
    // The folder holds an entry that is not a folder and whose name is "forbidden" in any case
    // (the marker file). htaccess: the folder may hold a ".htaccess" file (it has an entry of
    // that name, or cannot be listed). Cached per thread by the folder's modification time; a
    // folder that cannot be read holds no marker.
    static bool hasMarkerFile(const char* folder, bool& htaccess);
    // The name starts with ".ht" in any case (.htaccess, .htpasswd and their kin).
    static bool isHiddenName(const char* fileName);
    // The canonical form of path (symbolic links, "." and ".." resolved). A path whose end does
    // not exist keeps that end below the canonical form of its longest existing part.
    static std::string canonicalPath(const std::string& path);
    static std::string canonicalTarget(const char* path);
    // The path (symbolic links resolved) lies in one of the server's own folders (step 2), which
    // no request reaches; WebDAV destinations are checked with it too.
    bool isServerFolder(const char* path);

private:
    enum class Step { GO_ON, ANSWERED };
    // What the .htaccess engine made of a folder pass.
    enum class Rewrite { NONE, CHANGED, ENDED };

    Step checkAccess(HTTPRequest& request, HTTPIO& response);
    Step logIn(HTTPRequest& request);
    Step folderPass(HTTPRequest& request, HTTPIO& response, const ZuString& directory,
                    RequestDispatcher::WalkResult& walk, Rewrite& rewrite);
    Step redirectToFolder(HTTPRequest& request, HTTPIO& response);
    void appendIndexFile(HTTPRequest& request, RequestDispatcher::WalkResult& walk);
    bool walkLevels(HTTPRequest& request, const ZuString& directory, bool loadHtaccess);
    Step runHtaccess(HTTPRequest& request, Rewrite& rewrite);
    Step checkRewrittenTarget(HTTPRequest& request, HTTPIO& response);
    bool noteListingChoice(RequestDispatcher::WalkResult& walk) const;
    Step refuse(HTTPRequest& request, HTTPIO& response);

    const ServerCFG& config;
    VHostTable& hosts;
    ModRewrite* modRewrite;
    const VDir* loggedInDir;            // the virtual directory whose login this request passed
};
