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
//   4. when a .htaccess rule moved the target into other folders (its deepest existing folder
//      is another one), the walk runs again from step 2 for the new target, at most MAX_PASSES
//      more times. A target a rule changed without a further pass still gets step 2, the marker
//      and ".ht" checks and the .htaccess logins of its folder, so a rewrite never reaches a
//      protected, marked or hidden file; in the folders just walked their files are not read
//      again;
//   5. a script that a line of its .htaccess files stops (RemoveHandler, SetHandler none,
//      php_flag engine off, ...) is refused with 403.
// WebDAV requests skip the index file, markers and .htaccess.
//
// The pipeline either answers the request itself (error page, redirect, login request, an
// answer of a .htaccess directive) or leaves it mapped for the dispatcher.
//
// One pipeline serves the requests of a connection on the worker's thread; it owns nothing it
// is given. Marker look-ups are cached per thread by folder and validated by the folder's
// modification time at most once per CHECK_INTERVAL; parsed .htaccess files likewise by their
// own time and size (ModRewrite::setCheckInterval). A change is seen within that interval.

#include "RequestDispatcher.h"

#include "ZuString.h"

#include <chrono>
#include <cstdint>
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
    // How long a folder's look-up and a parsed .htaccess file count as current without a new
    // look at the file system (the default of checkInterval).
    static constexpr std::chrono::milliseconds CHECK_INTERVAL{1000};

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
    // "/", "." and ".." segments resolved: "/a/b" for "/a/b/x.php", for "/a/b/" and for
    // "/a/c/../b/x", "" for "/x.php" and for "/".
    static void directoryOf(const char* scriptPath, ZuString& out);
    // The folder levels of directory, deepest first: directory itself, each shorter prefix that
    // ends before a "/", and last, once, the document root "".
    static std::vector<std::string> levelsOf(const char* directory);
    // The folder holds an entry that is not a folder and whose name is "forbidden" in any case
    // (the marker file). htaccess: the folder may hold a ".htaccess" file (it has an entry of
    // that name, or cannot be listed). Cached per thread by the folder's modification time, which
    // is looked at on every call; a folder that cannot be read holds no marker.
    static bool hasMarkerFile(const char* folder, bool& htaccess);
    // The name starts with ".ht" in any case (.htaccess, .htpasswd and their kin).
    static bool isHiddenName(const char* fileName);
    // The canonical form of path (symbolic links, "." and ".." resolved). A path whose end does
    // not exist keeps that end below the canonical form of its longest existing part.
    static std::string canonicalPath(const std::string& path);
    static std::string canonicalTarget(const char* path);
    // canonicalTarget into canonical (its buffer used again).
    static void canonicalTarget(const char* path, std::string& canonical);
    // The path (symbolic links resolved) lies in one of the server's own folders (step 2), which
    // no request reaches; WebDAV destinations are checked with it too.
    bool isServerFolder(const char* path);

    // The check interval of the pipelines made from now on (CHECK_INTERVAL unless a test sets
    // another; zero looks at the file system on every use). Thread-safe.
    static void setCheckInterval(std::chrono::milliseconds interval);
    static std::chrono::milliseconds checkInterval();
    // Folder look-ups of the walk that went to the file system, by all pipelines (a statistic).
    static std::uint64_t folderChecks();

private:
    enum class Step { GO_ON, ANSWERED };
    // What a walk of folder levels found.
    struct WalkedFolders {
        std::string deepest;         // the deepest existing level's folder
        std::string deepestHolding;  // the deepest level with a marker or a .htaccess file
        bool holding = false;        // some level held one
        // Back to nothing found; the buffers stay.
        void clear()
        {
            deepest.clear();
            deepestHolding.clear();
            holding = false;
        }
        // The target whose deepest existing folder is folder meets the same markers and files.
        bool cover(const std::string& folder) const;
    };
    // What the .htaccess engine made of a folder pass.
    enum class Rewrite { NONE, CHANGED, ENDED };

    Step checkAccess(HTTPRequest& request, HTTPIO& response);
    Step logIn(HTTPRequest& request);
    Step folderPass(HTTPRequest& request, HTTPIO& response, const ZuString& directory,
                    RequestDispatcher::WalkResult& walk, Rewrite& rewrite, WalkedFolders& walked);
    Step redirectToFolder(HTTPRequest& request, HTTPIO& response);
    bool appendIndexFile(HTTPRequest& request, RequestDispatcher::WalkResult& walk);
    bool walkLevels(HTTPRequest& request, const ZuString& directory, bool loadHtaccess,
                    WalkedFolders& walked);
    // The text lives in a buffer of the thread until its next walk.
    const std::string& deepestFolder(const HTTPRequest& request, const ZuString& directory) const;
    Step runHtaccess(HTTPRequest& request, Rewrite& rewrite);
    // walked: a record the walk may use (its contents are replaced).
    Step checkRewrittenTarget(HTTPRequest& request, HTTPIO& response, WalkedFolders& walked);
    Step checkSameFolders(HTTPRequest& request, HTTPIO& response);
    Step checkFiles(HTTPRequest& request, HTTPIO& response, bool forbidden, bool rules);
    bool finishWalk(HTTPRequest& request, HTTPIO& response, RequestDispatcher::WalkResult& walk);
    bool noteListingChoice(RequestDispatcher::WalkResult& walk) const;
    Step refuse(HTTPRequest& request, HTTPIO& response);

    const ServerCFG& config;
    VHostTable& hosts;
    ModRewrite* modRewrite;
    const VDir* loggedInDir;            // the virtual directory whose login this request passed
    std::chrono::milliseconds interval; // checkInterval when the pipeline was made
};
