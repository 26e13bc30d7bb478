#include "RequestPipeline.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/OpenFileCache.h"
#include "http/URIHelpers.h"
#include "VHostTable.h"

#include "access/HTTPLogin.h"
#include "access/ModRewrite.h"
#include "runtime/ServerCFG.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <strings.h>
#include <unordered_map>

namespace {

bool endsWithSlash(const ZuString& text)
{
    return text.length() > 0 && text.charAt(text.length() - 1) == '/';
}

// A folder is at path; a file (anything but a folder) is at path. Both through the thread's
// open-file cache, so a request of a known path costs no system call.
bool isFolder(const ZuString& path)
{
    return OpenFileCache::forThread()
        .status(std::string_view(static_cast<const char*>(path), path.length()))
        .isDirectory();
}

bool isFile(const ZuString& path)
{
    OpenFileCache::Info info = OpenFileCache::forThread().status(
        std::string_view(static_cast<const char*>(path), path.length()));
    return info.exists() && !info.isDirectory();
}

struct FolderCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Marker and .htaccess look-ups of one worker thread, by folder. An entry holds while the
// folder's identity and modification time are unchanged: adding, removing or renaming an entry
// changes the time. So one stat per level tells that nothing changed.
class MarkerCache {
public:
    // What a folder holds: a marker file, and whether a ".htaccess" entry may exist (true also
    // when the folder cannot be listed).
    struct Contents {
        bool marker = false;
        bool htaccess = false;
    };

    Contents lookup(const char* folder)
    {
        // One stat per level, never cached: a marker or .htaccess file put in place takes
        // effect with the next request.
        struct stat info;
        if (::stat(folder, &info) != 0 || !S_ISDIR(info.st_mode))
            return Contents{false, true};
        auto found = entries.find(folder);
        if (found != entries.end() && found->second.matches(info))
            return found->second.contents;
        Contents contents = scan(folder);
        // A folder changed within the last seconds may change again within the same tick of
        // the file-system clock without a new time: it is not cached until it has settled.
        if (std::time(nullptr) - info.st_mtim.tv_sec < SETTLE_SECONDS)
            return contents;
        if (entries.size() >= MAX_ENTRIES)
            entries.clear();
        entries[folder] = Entry{info.st_dev, info.st_ino, info.st_mtim, contents};
        return contents;
    }

private:
    static constexpr std::size_t MAX_ENTRIES = 4096;
    static constexpr std::time_t SETTLE_SECONDS = 2;

    struct Entry {
        dev_t device;
        ino_t inode;
        timespec modified;
        Contents contents;

        bool matches(const struct stat& info) const
        {
            return device == info.st_dev && inode == info.st_ino &&
                   modified.tv_sec == info.st_mtim.tv_sec &&
                   modified.tv_nsec == info.st_mtim.tv_nsec;
        }
    };

    static bool isMarkerEntry(int folderFd, const dirent* entry)
    {
        if (strcasecmp(entry->d_name, RequestPipeline::MARKER_FILE) != 0)
            return false;
        if (entry->d_type == DT_DIR)
            return false;
        if (entry->d_type == DT_REG)
            return true;
        struct stat info;
        return ::fstatat(folderFd, entry->d_name, &info, 0) == 0 && !S_ISDIR(info.st_mode);
    }

    static Contents scan(const char* folder)
    {
        Contents contents;
        DIR* dir = ::opendir(folder);
        if (dir == nullptr) {
            // A folder that cannot be listed may still be searched: the exact names count.
            std::string marker = std::string(folder) + "/" + RequestPipeline::MARKER_FILE;
            contents.marker = existsPath(marker.c_str(), 0);
            contents.htaccess = true;
            return contents;
        }
        std::unique_ptr<DIR, FolderCloser> guard(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".htaccess") == 0)
                contents.htaccess = true;
            else if (!contents.marker && isMarkerEntry(::dirfd(dir), entry))
                contents.marker = true;
        }
        return contents;
    }

    std::unordered_map<std::string, Entry> entries;
};

}  // namespace

RequestPipeline::RequestPipeline(const ServerCFG& config, VHostTable& hosts,
                                 ModRewrite* modRewrite)
    : config(config), hosts(hosts), modRewrite(modRewrite), loggedInDir(nullptr)
{
}

// ---- the walk -----------------------------------------------------------------------------------

bool RequestPipeline::run(HTTPRequest& request, HTTPIO& response, const char* target,
                          RequestDispatcher::WalkResult& walk)
{
    loggedInDir = nullptr;
    walk = RequestDispatcher::WalkResult();
    request.resolveURI(target, HTTPRequest::RESOLVE_ALL);
    for (int passes = 0;; ++passes) {
        if (checkAccess(request, response) == Step::ANSWERED)
            return true;
        ZuString directory;
        directoryOf(request.scriptPath, directory);
        Rewrite rewrite = Rewrite::NONE;
        if (folderPass(request, response, directory, walk, rewrite) == Step::ANSWERED)
            return true;
        if (rewrite == Rewrite::NONE)
            return noteListingChoice(walk);
        // A .htaccess rule changed the target: it is mapped again like a request of its own.
        request.checkPath();
        walk.isDir = isFolder(request.scriptFile);
        if (walk.isDir && !endsWithSlash(request.scriptURI))
            return redirectToFolder(request, response) == Step::ANSWERED;
        ZuString newDirectory;
        directoryOf(request.scriptPath, newDirectory);
        bool folderChanged = strcasecmp(newDirectory, directory) != 0;
        ZuString newFolder(request.documentRoot);
        newFolder += newDirectory;
        if (rewrite == Rewrite::CHANGED && passes < MAX_PASSES && folderChanged &&
            isFolder(newFolder))
            continue;
        if (checkRewrittenTarget(request, response) == Step::ANSWERED)
            return true;
        return noteListingChoice(walk);
    }
}

// Whether the .htaccess files of the target's folder refuse its listing; false (not answered).
bool RequestPipeline::noteListingChoice(RequestDispatcher::WalkResult& walk) const
{
    walk.listingRefused = config.htaccess_support && modRewrite != nullptr &&
                          modRewrite->isListingOff();
    return false;
}

// The server's own folders, then the login of a protected virtual directory.
RequestPipeline::Step RequestPipeline::checkAccess(HTTPRequest& request, HTTPIO& response)
{
    if (isServerFolder(request.scriptFile))
        return refuse(request, response);
    return logIn(request);
}

// A virtual directory with a login lets in its owner, or any user of the user table when it
// names none. A directory already passed in this request is not asked again.
RequestPipeline::Step RequestPipeline::logIn(HTTPRequest& request)
{
    const VDir* dir = request.vDir;
    if (dir == nullptr || !dir->loginRequired || dir == loggedInDir)
        return Step::GO_ON;
    HTTPLogin login(&request, &hosts.getUserDB());
    const char* requiredUser = dir->user.length() > 0 ? dir->user : login.getUser();
    if (!login.check(DIRECTORY_REALM, requiredUser))
        return Step::ANSWERED;
    loggedInDir = dir;
    return Step::GO_ON;
}

bool RequestPipeline::isServerFolder(const char* path)
{
    std::string canonical = canonicalTarget(path);
    for (const std::string& folder : hosts.getServerFolders()) {
        if (canonical.compare(0, folder.size(), folder) == 0 &&
            (canonical.size() == folder.size() || canonical[folder.size()] == '/'))
            return true;
    }
    return false;
}

std::string RequestPipeline::canonicalPath(const std::string& path)
{
    std::string head = path;
    std::string rest;
    for (;;) {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(head.c_str(), nullptr),
                                                             &std::free);
        if (resolved != nullptr)
            return std::string(resolved.get()) + rest;
        std::size_t slash = head.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return path;
        rest = head.substr(slash) + rest;
        head.resize(slash);
    }
}

// The canonical form of a request's target. Its folder's canonical form is kept per thread for
// a second, so most requests cost one lstat here instead of one look-up per path component; a
// target that is itself a symbolic link is always resolved in full. The lstat is never cached:
// a file replaced by a link into the server's folders is refused at once.
std::string RequestPipeline::canonicalTarget(const char* path)
{
    using Clock = std::chrono::steady_clock;
    struct Folder {
        std::string canonical;
        Clock::time_point found;
    };
    thread_local std::unordered_map<std::string, Folder> folders;
    std::string target = path;
    std::size_t slash = target.rfind('/');
    struct stat info;
    if (slash == std::string::npos || slash == 0 ||
        (::lstat(path, &info) == 0 && S_ISLNK(info.st_mode)))
        return canonicalPath(target);
    std::string folder = target.substr(0, slash);
    Clock::time_point now = Clock::now();
    auto found = folders.find(folder);
    if (found == folders.end() || now - found->second.found >= std::chrono::seconds(1)) {
        if (folders.size() >= 4096)
            folders.clear();
        found = folders.insert_or_assign(folder, Folder{canonicalPath(folder), now}).first;
    }
    return found->second.canonical + target.substr(slash);
}

// One pass over the target's folder: trailing "/" redirect and index file, markers and
// .htaccess files of every level, hidden names, then the .htaccess engine.
RequestPipeline::Step RequestPipeline::folderPass(HTTPRequest& request, HTTPIO& response,
                                                  const ZuString& directory,
                                                  RequestDispatcher::WalkResult& walk,
                                                  Rewrite& rewrite)
{
    walk.indexCounter = 0;
    walk.isDir = isFolder(request.scriptFile);
    if (!request.webDAV && walk.isDir) {
        // Relative links of the folder's pages resolve only below a path ending in "/".
        if (!endsWithSlash(request.scriptURI))
            return redirectToFolder(request, response);
        appendIndexFile(request, walk);
    }
    if (request.webDAV)
        return Step::GO_ON;
    bool htaccess = config.htaccess_support && modRewrite != nullptr;
    if (htaccess)
        modRewrite->reset();
    bool forbidden = walkLevels(request, directory, htaccess);
    if (forbidden || isHiddenName(request.fileName))
        return refuse(request, response);
    if (htaccess && modRewrite->hasRules())
        return runHtaccess(request, rewrite);
    return Step::GO_ON;
}

// The folder's own path with "/" appended, percent-encoded, without host and query.
RequestPipeline::Step RequestPipeline::redirectToFolder(HTTPRequest& request, HTTPIO& response)
{
    request.scriptURI += "/";
    ZuString location;
    encodeURI(request.scriptURI, location);
    response.redirect(location, 301);
    return Step::ANSWERED;
}

// The first configured index file that exists in the folder becomes the target. Its script
// handler is chosen by the index file's own name, never by a folder name above it.
void RequestPipeline::appendIndexFile(HTTPRequest& request, RequestDispatcher::WalkResult& walk)
{
    int count = config.indexFilesCount < ServerCFG::MAX_INDEX_FILES
                    ? config.indexFilesCount
                    : ServerCFG::MAX_INDEX_FILES;
    for (int i = 0; i < count; ++i) {
        const ZuString& name = config.indexFiles[i];
        ZuString candidate(request.documentRoot);
        candidate += request.scriptPath;
        candidate += name;
        if (name.length() == 0 || !isFile(candidate))
            continue;
        request.scriptURI += name;
        request.fileName = name;
        ZuString key;
        if (request.vHost != nullptr &&
            HTTPRequest::findScriptExtension(name, request.vHost->cgi, key) >= 0)
            request.scriptExtension = key;
        request.scriptFile = candidate;
        walk.indexCounter = i;
        return;
    }
    walk.indexCounter = config.indexFilesCount;
}

// Every folder level from directory up to the document root: a marker file forbids the target;
// each unmarked level's .htaccess file is loaded (deepest first) when loadHtaccess is set. True
// when a level holds a marker.
bool RequestPipeline::walkLevels(HTTPRequest& request, const ZuString& directory,
                                 bool loadHtaccess)
{
    bool forbidden = false;
    std::string root = static_cast<const char*>(request.documentRoot);
    for (const std::string& level : levelsOf(directory)) {
        std::string folder = root + level;
        bool htaccess = false;
        if (hasMarkerFile(folder.empty() ? "/" : folder.c_str(), htaccess)) {
            forbidden = true;
            continue;
        }
        // A level without a .htaccess file costs no open.
        if (loadHtaccess && htaccess)
            modRewrite->loadHtaccess((folder + "/.htaccess").c_str(), level.c_str());
    }
    return forbidden;
}

// The engine answers through the request's response object.
RequestPipeline::Step RequestPipeline::runHtaccess(HTTPRequest& request, Rewrite& rewrite)
{
    ZuString uri(request.uri);
    int result = modRewrite->process(request, uri);
    if (result == ModRewrite::RESULT_ANSWERED)
        return Step::ANSWERED;
    if (result == ModRewrite::RESULT_CHANGED)
        rewrite = Rewrite::CHANGED;
    else if (result == ModRewrite::RESULT_ENDED)
        rewrite = Rewrite::ENDED;
    return Step::GO_ON;
}

// A target that a rule changed and that gets no pass of its own: the server folders and the
// virtual directory's login, the markers of its levels and the ".ht" names, and the logins and
// denies its .htaccess files hold for the new file name, also in the folder the walk has just
// seen (a <Files> or <FilesMatch> block may guard the new name); their rewrite rules do not run.
RequestPipeline::Step RequestPipeline::checkRewrittenTarget(HTTPRequest& request,
                                                            HTTPIO& response)
{
    if (checkAccess(request, response) == Step::ANSWERED)
        return Step::ANSWERED;
    if (request.webDAV)
        return Step::GO_ON;
    ZuString directory;
    directoryOf(request.scriptPath, directory);
    bool htaccess = config.htaccess_support && modRewrite != nullptr;
    if (htaccess)
        modRewrite->reset();
    if (walkLevels(request, directory, htaccess) || isHiddenName(request.fileName))
        return refuse(request, response);
    if (htaccess && modRewrite->hasRules() &&
        modRewrite->checkAuth(request) == ModRewrite::RESULT_ANSWERED)
        return Step::ANSWERED;
    return Step::GO_ON;
}

RequestPipeline::Step RequestPipeline::refuse(HTTPRequest& request, HTTPIO& response)
{
    response.sendError(HTTP_STATUS_FORBIDDEN, request.scriptURI, false);
    return Step::ANSWERED;
}

// ---- helpers ------------------------------------------------------------------------------------

void RequestPipeline::directoryOf(const char* scriptPath, ZuString& out)
{
    out = scriptPath;
    out.replace('\\', '/');
    int slash = out.lastIndexOf('/');
    out.truncate(slash > 0 ? static_cast<ZuULong>(slash) : 0);
}

std::vector<std::string> RequestPipeline::levelsOf(const char* directory)
{
    std::vector<std::string> levels;
    std::string level = directory;
    while (!level.empty()) {
        levels.push_back(level);
        std::size_t slash = level.rfind('/');
        level.resize(slash == std::string::npos ? 0 : slash);
    }
    // The document root is visited once, also for a file directly in it.
    levels.push_back(std::string());
    return levels;
}

bool RequestPipeline::hasMarkerFile(const char* folder, bool& htaccess)
{
    thread_local MarkerCache cache;
    MarkerCache::Contents contents = cache.lookup(folder);
    htaccess = contents.htaccess;
    return contents.marker;
}

bool RequestPipeline::isHiddenName(const char* fileName)
{
    return strncasecmp(fileName, ".ht", 3) == 0;
}
