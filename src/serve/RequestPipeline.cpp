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

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <strings.h>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

std::atomic<long long> checkIntervalMs{RequestPipeline::CHECK_INTERVAL.count()};
std::atomic<std::uint64_t> folderCheckCount{0};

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

bool isFile(std::string_view path)
{
    return OpenFileCache::forThread().status(path).isFile();
}

struct FolderCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Marker and .htaccess look-ups of one worker thread, by folder. An entry holds while the
// folder's identity and modification time are unchanged: adding, removing or renaming an entry
// changes the time. So one stat per level tells that nothing changed, and within the check
// interval of an entry not even that is needed (as an open-file cache checks its entries).
class MarkerCache {
public:
    using Clock = std::chrono::steady_clock;

    // What a folder holds: whether it exists, a marker file, and whether a ".htaccess" entry may
    // exist (true also when the folder cannot be listed).
    struct Contents {
        bool exists = false;
        bool marker = false;
        bool htaccess = false;
    };

    Contents lookup(const std::string& folder, Clock::duration interval)
    {
        Clock::time_point now = Clock::now();
        auto found = entries.find(folder);
        if (found != entries.end() && interval.count() > 0 && now - found->second.checkedAt < interval)
            return found->second.contents;
        struct stat info;
        folderCheckCount.fetch_add(1, std::memory_order_relaxed);
        int looked = ::stat(folder.c_str(), &info);
        if (looked != 0 || !S_ISDIR(info.st_mode)) {
            // A level that is not a folder holds nothing; one that cannot be looked at may.
            bool missing = looked == 0 || errno == ENOENT || errno == ENOTDIR;
            Contents contents{!missing, false, !missing};
            if (missing)
                remember(folder, Entry{0, 0, {}, now, false, contents});
            return contents;
        }
        if (found != entries.end() && found->second.matches(info)) {
            found->second.checkedAt = now;
            return found->second.contents;
        }
        Contents contents = scan(folder.c_str());
        // A folder changed within the last seconds may change again within the same tick of
        // the file-system clock without a new time: until it has settled, its time does not
        // vouch for what it holds (it is kept for the check interval only).
        bool settled = std::time(nullptr) - info.st_mtim.tv_sec >= SETTLE_SECONDS;
        remember(folder, Entry{info.st_dev, info.st_ino, info.st_mtim, now, settled, contents});
        return contents;
    }

private:
    static constexpr std::size_t MAX_ENTRIES = 4096;
    static constexpr std::time_t SETTLE_SECONDS = 2;

    struct Entry {
        dev_t device;
        ino_t inode;
        timespec modified;
        Clock::time_point checkedAt;
        bool settled;
        Contents contents;

        bool matches(const struct stat& info) const
        {
            return settled && contents.exists && device == info.st_dev && inode == info.st_ino &&
                   modified.tv_sec == info.st_mtim.tv_sec &&
                   modified.tv_nsec == info.st_mtim.tv_nsec;
        }
    };

    void remember(const std::string& folder, const Entry& entry)
    {
        if (entries.size() >= MAX_ENTRIES)
            entries.clear();
        entries[folder] = entry;
    }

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
        contents.exists = true;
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

MarkerCache::Contents lookupFolder(const std::string& folder,
                                   std::chrono::steady_clock::duration interval)
{
    thread_local MarkerCache cache;
    static const std::string fileSystemRoot = "/";
    return cache.lookup(folder.empty() ? fileSystemRoot : folder, interval);
}

// Calls visit with every level of directory, from directory itself up to "" (the document
// root, visited once, also for a file directly in it): "/a/b" gives "/a/b", "/a" and "".
template <class Visit>
void forEachLevel(std::string_view directory, Visit visit)
{
    std::string_view level = directory;
    while (!level.empty()) {
        if (!visit(level))
            return;
        std::size_t slash = level.rfind('/');
        level = level.substr(0, slash == std::string_view::npos ? 0 : slash);
    }
    visit(std::string_view());
}

// A text buffer of the calling thread for the folder of one level (index: which buffer), used
// again by every walk, so a usual walk allocates nothing.
std::string& folderBuffer(int index)
{
    thread_local std::string buffers[2];
    return buffers[index];
}

}  // namespace

RequestPipeline::RequestPipeline(const ServerCFG& config, VHostTable& hosts,
                                 ModRewrite* modRewrite)
    : config(config), hosts(hosts), modRewrite(modRewrite), loggedInDir(nullptr),
      interval(checkInterval())
{
    if (modRewrite != nullptr)
        modRewrite->setCheckInterval(interval);
}

void RequestPipeline::setCheckInterval(std::chrono::milliseconds interval)
{
    checkIntervalMs.store(interval.count());
}

std::chrono::milliseconds RequestPipeline::checkInterval()
{
    return std::chrono::milliseconds(checkIntervalMs.load());
}

std::uint64_t RequestPipeline::folderChecks()
{
    return folderCheckCount.load();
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
        // The thread's buffers, used again by every walk (a walk never runs inside another).
        thread_local ZuString directory;
        thread_local ZuString newDirectory;
        directoryOf(request.scriptPath, directory);
        Rewrite rewrite = Rewrite::NONE;
        thread_local WalkedFolders walked;
        if (folderPass(request, response, directory, walk, rewrite, walked) == Step::ANSWERED)
            return true;
        if (rewrite == Rewrite::NONE)
            return finishWalk(request, response, walk);
        // A .htaccess rule changed the target: it is mapped again like a request of its own.
        request.checkPath();
        walk.isDir = isFolder(request.scriptFile);
        if (walk.isDir && !endsWithSlash(request.scriptURI))
            return redirectToFolder(request, response) == Step::ANSWERED;
        directoryOf(request.scriptPath, newDirectory);
        // The same .htaccess files and markers apply to the new target: no second walk, no
        // second pass.
        bool sameFolders = walked.cover(deepestFolder(request, newDirectory));
        if (rewrite == Rewrite::CHANGED && passes < MAX_PASSES && !sameFolders)
            continue;
        Step checked = sameFolders ? checkSameFolders(request, response)
                                   : checkRewrittenTarget(request, response, walked);
        if (checked == Step::ANSWERED)
            return true;
        return finishWalk(request, response, walk);
    }
}

// The end of the walk: a script that a line of the target's .htaccess files stops is refused
// (never run, never sent as text); then whether those files refuse the folder's listing.
bool RequestPipeline::finishWalk(HTTPRequest& request, HTTPIO& response,
                                 RequestDispatcher::WalkResult& walk)
{
    bool htaccess = config.htaccess_support && modRewrite != nullptr && modRewrite->hasRules();
    if (htaccess && !request.webDAV && request.vHost != nullptr
        && request.scriptExtension.length() > 0
        && request.vHost->cgi.containsKey(request.scriptExtension)
        && modRewrite->stopsScripts(request))
        return refuse(request, response) == Step::ANSWERED;
    return noteListingChoice(walk);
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
    thread_local std::string canonical;  // kept for the thread's next request
    canonicalTarget(path, canonical);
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

// The canonical form of a request's target. Its folder's canonical form is kept per thread, and
// whether the target itself is a symbolic link is asked of the open-file cache, both trusted for
// the cache's check interval like every other status of the walk: most requests cost no system
// call here, and a change on disk (a file replaced by a link into the server's folders, say) is
// seen within one interval; a change the server makes itself (WebDAV, FTP) empties the open-file
// cache at once. A target that is a symbolic link is always resolved in full.
std::string RequestPipeline::canonicalTarget(const char* path)
{
    std::string canonical;
    canonicalTarget(path, canonical);
    return canonical;
}

void RequestPipeline::canonicalTarget(const char* path, std::string& canonical)
{
    using Clock = std::chrono::steady_clock;
    struct Folder {
        std::string canonical;
        Clock::time_point found;
    };
    // Looked up by a view of the target's folder, so a known folder costs no copy.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const
        {
            return std::hash<std::string_view>()(text);
        }
    };
    thread_local std::unordered_map<std::string, Folder, Hash, std::equal_to<>> folders;
    std::string_view target(path);
    std::size_t slash = target.rfind('/');
    if (slash == std::string_view::npos || slash == 0 ||
        OpenFileCache::forThread().status(target).link) {
        canonical = canonicalPath(std::string(target));
        return;
    }
    std::string_view folder = target.substr(0, slash);
    Clock::time_point now = Clock::now();
    auto found = folders.find(folder);
    if (found == folders.end() || now - found->second.found >= checkInterval()) {
        if (folders.size() >= 4096)
            folders.clear();
        std::string key(folder);
        Folder fresh{canonicalPath(key), now};
        found = folders.insert_or_assign(std::move(key), std::move(fresh)).first;
    }
    const std::string& canonicalFolder = found->second.canonical;
    canonical.assign(canonicalFolder).append(target.substr(slash));
}

// One pass over the target's folder: trailing "/" redirect and index file, markers and
// .htaccess files of every level, hidden names, then the .htaccess engine. walked receives what
// the walk found.
RequestPipeline::Step RequestPipeline::folderPass(HTTPRequest& request, HTTPIO& response,
                                                  const ZuString& directory,
                                                  RequestDispatcher::WalkResult& walk,
                                                  Rewrite& rewrite, WalkedFolders& walked)
{
    walk.indexCounter = 0;
    walk.isDir = isFolder(request.scriptFile);
    bool indexAppended = false;
    thread_local ZuString folderPath;  // kept for the thread's next walk
    folderPath.truncate(0);
    if (!request.webDAV && walk.isDir) {
        // Relative links of the folder's pages resolve only below a path ending in "/".
        if (!endsWithSlash(request.scriptURI))
            return redirectToFolder(request, response);
        folderPath = request.scriptURI;
        indexAppended = appendIndexFile(request, walk);
    }
    if (request.webDAV)
        return Step::GO_ON;
    bool htaccess = config.htaccess_support && modRewrite != nullptr;
    if (htaccess)
        modRewrite->reset();
    bool forbidden = walkLevels(request, directory, htaccess, walked);
    bool rules = htaccess && modRewrite->hasRules();
    if (forbidden || isHiddenName(request.fileName)) {
        if (rules)
            modRewrite->registerErrorDocuments(request);
        return refuse(request, response);
    }
    if (!rules)
        return Step::GO_ON;
    // Serving a folder's index file is an internal redirect: its rules see it as one (front
    // controllers tell a client's own /index.php from the folder's index this way).
    if (indexAppended)
        modRewrite->noteInternalRedirect(folderPath);
    return runHtaccess(request, rewrite);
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

// The first configured index file that exists in the folder becomes the target (true). Its
// script handler is chosen by the index file's own name, never by a folder name above it.
bool RequestPipeline::appendIndexFile(HTTPRequest& request, RequestDispatcher::WalkResult& walk)
{
    int count = config.indexFilesCount < ServerCFG::MAX_INDEX_FILES
                    ? config.indexFilesCount
                    : ServerCFG::MAX_INDEX_FILES;
    thread_local std::string candidate;  // kept for the thread's next folder
    for (int i = 0; i < count; ++i) {
        const ZuString& name = config.indexFiles[i];
        if (name.length() == 0)
            continue;
        candidate.assign(request.documentRoot, request.documentRoot.length());
        candidate.append(request.scriptPath, request.scriptPath.length());
        candidate.append(name, name.length());
        if (!isFile(std::string_view(candidate)))
            continue;
        request.scriptURI += name;
        request.fileName = name;
        if (request.vHost != nullptr)
            HTTPRequest::findScriptExtension(name, request.vHost->cgi, request.scriptExtension);
        request.scriptFile.assign(candidate.data(), static_cast<ZuULong>(candidate.size()));
        walk.indexCounter = i;
        return true;
    }
    walk.indexCounter = config.indexFilesCount;
    return false;
}

// Every folder level from directory up to the document root: a marker file forbids the target;
// each unmarked level's .htaccess file is loaded (deepest first) when loadHtaccess is set. Levels
// that do not exist hold neither and cost nothing once looked at. walked receives the deepest
// existing level's folder and the deepest one with a marker or .htaccess file. True when a level
// holds a marker.
bool RequestPipeline::walkLevels(HTTPRequest& request, const ZuString& directory,
                                 bool loadHtaccess, WalkedFolders& walked)
{
    bool forbidden = false;
    walked.clear();
    std::string_view root(request.documentRoot, request.documentRoot.length());
    std::string& folder = folderBuffer(0);
    forEachLevel(std::string_view(directory, directory.length()), [&](std::string_view level) {
        folder.assign(root).append(level);
        MarkerCache::Contents contents = lookupFolder(folder, interval);
        if (!contents.exists && !contents.htaccess)
            return true;
        if (walked.deepest.empty())
            walked.deepest.assign(folder);
        if ((contents.marker || contents.htaccess) && !walked.holding)
            walked.deepestHolding.assign(folder);
        walked.holding = walked.holding || contents.marker || contents.htaccess;
        if (contents.marker) {
            forbidden = true;
            return true;
        }
        // A level without a .htaccess file costs no open.
        if (loadHtaccess && contents.htaccess) {
            std::string& file = folderBuffer(1);
            file.assign(folder).append("/.htaccess");
            // The folder's text after the root is the level, NUL-terminated.
            modRewrite->loadHtaccess(file.c_str(), folder.c_str() + root.size());
        }
        return true;
    });
    return forbidden;
}

// The deepest existing folder of directory's levels below the request's document root.
const std::string& RequestPipeline::deepestFolder(const HTTPRequest& request,
                                                  const ZuString& directory) const
{
    std::string_view root(request.documentRoot, request.documentRoot.length());
    std::string& folder = folderBuffer(0);
    bool found = false;
    forEachLevel(std::string_view(directory, directory.length()), [&](std::string_view level) {
        folder.assign(root).append(level);
        MarkerCache::Contents contents = lookupFolder(folder, interval);
        found = contents.exists || contents.htaccess;
        return !found;
    });
    if (!found)
        folder.assign(root);
    return folder;
}

// The engine answers through the request's response object.
RequestPipeline::Step RequestPipeline::runHtaccess(HTTPRequest& request, Rewrite& rewrite)
{
    thread_local ZuString uri;  // kept for the thread's next pass
    uri.assign(request.uri);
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
// denies its .htaccess files hold for the new file name; their rewrite rules do not run.
RequestPipeline::Step RequestPipeline::checkRewrittenTarget(HTTPRequest& request,
                                                            HTTPIO& response,
                                                            WalkedFolders& walked)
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
    bool forbidden = walkLevels(request, directory, htaccess, walked);
    bool rules = htaccess && modRewrite->hasRules();
    return checkFiles(request, response, forbidden, rules);
}

// The levels of a target whose deepest existing folder is folder hold the same markers and
// .htaccess files as the walk found: folder is the walk's deepest folder or one above it, and
// no level below folder held any.
bool RequestPipeline::WalkedFolders::cover(const std::string& folder) const
{
    auto within = [](const std::string& inner, const std::string& outer) {
        return inner.compare(0, outer.size(), outer) == 0
               && (inner.size() == outer.size() || inner[outer.size()] == '/');
    };
    return within(deepest, folder) && (!holding || within(folder, deepestHolding));
}

// A rewritten target in the folders the walk has just seen: their markers and files are the
// ones that applied, so only what depends on the new name and path is checked again (the server
// folders, a virtual directory's login, ".ht" names, and the logins and denies of the files,
// which a <Files> or <FilesMatch> block may hold for the new name).
RequestPipeline::Step RequestPipeline::checkSameFolders(HTTPRequest& request, HTTPIO& response)
{
    if (checkAccess(request, response) == Step::ANSWERED)
        return Step::ANSWERED;
    if (request.webDAV)
        return Step::GO_ON;
    bool rules = config.htaccess_support && modRewrite != nullptr && modRewrite->hasRules();
    return checkFiles(request, response, false, rules);
}

// The target's own checks once its folders are known: a forbidden level or a ".ht" name is
// refused (with the error pages of the .htaccess files when rules hold), then the logins and
// denies those files hold for the file name.
RequestPipeline::Step RequestPipeline::checkFiles(HTTPRequest& request, HTTPIO& response,
                                                  bool forbidden, bool rules)
{
    if (forbidden || isHiddenName(request.fileName)) {
        if (rules)
            modRewrite->registerErrorDocuments(request);
        return refuse(request, response);
    }
    if (rules && modRewrite->checkAuth(request) == ModRewrite::RESULT_ANSWERED)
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
    std::string_view path(scriptPath);
    std::size_t last = path.find_last_of("/\\");
    path = path.substr(0, last == std::string_view::npos ? 0 : last);
    // The folders the path really is in: "." and ".." segments name other levels than they
    // seem to (a rule's "../get.php" lies in the parent folder, whose files apply).
    // The calling thread's buffers, kept for its next path.
    thread_local std::vector<std::string_view> segments;
    thread_local std::string folder;
    segments.clear();
    folder.clear();
    walkPathSegments(path, segments, AboveTop::STAY);
    for (std::string_view segment : segments) {
        folder += '/';
        folder += segment;
    }
    out.assign(folder.data(), static_cast<ZuULong>(folder.size()));
}

std::vector<std::string> RequestPipeline::levelsOf(const char* directory)
{
    std::vector<std::string> levels;
    forEachLevel(directory, [&levels](std::string_view level) {
        levels.emplace_back(level);
        return true;
    });
    return levels;
}

bool RequestPipeline::hasMarkerFile(const char* folder, bool& htaccess)
{
    MarkerCache::Contents contents = lookupFolder(folder, std::chrono::steady_clock::duration());
    htaccess = contents.htaccess;
    return contents.marker;
}

bool RequestPipeline::isHiddenName(const char* fileName)
{
    return strncasecmp(fileName, ".ht", 3) == 0;
}
