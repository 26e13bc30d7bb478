// The .htaccess engine's file side: the per-worker cache of parsed files and the set of files
// that apply to the current request.

#include "ModRewrite.h"
#include "RewriteEnvironment.h"

#include "http/HTTPHeaderException.h"

#include "OsText.h"
#include "ZuException.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

// Number of UTF-16 units the UTF-8 text needs (4-byte sequences take two).
std::size_t utf16Units(const char* text)
{
    std::size_t units = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if ((*p & 0xC0) != 0x80)
            units += *p >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Closes a descriptor when the scope ends.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int fd) : fd(fd) {}
    ~DescriptorGuard()
    {
        if (fd >= 0)
            ::close(fd);
    }
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    int release()
    {
        int taken = fd;
        fd = -1;
        return taken;
    }

private:
    int fd;
};

std::atomic<std::uint64_t> fileCheckCount{0};

}  // namespace

ModRewrite::ModRewrite()
    : engineOn(false),
      condOpen(true),
      condResult(true),
      chainSkip(false),
      baseIsRoot(false),
      skipCount(0),
      condFailed(false),
      orGroupTrue(false),
      activeCount(0),
      rewriteFile(nullptr)
{
    reset();
}

ModRewrite::~ModRewrite()
{
    clearCache();
}

// ---- cache and active files -------------------------------------------------------------------

void ModRewrite::reset()
{
    for (SRewriteChache*& entry : active)
        entry = nullptr;
    activeCount = 0;
}

void ModRewrite::startRequest()
{
    reset();
    // Emptied, their buffers kept for the thread's next request.
    auth.authUserFile.truncate(0);
    auth.authName.truncate(0);
    auth.authUser.truncate(0);
    challengeRealm.truncate(0);
    redirected = false;
    redirectURL.truncate(0);
    rewriteFile = nullptr;
}

void ModRewrite::noteInternalRedirect(const char* path)
{
    redirected = true;
    redirectURL = path;
}

void ModRewrite::clearCache()
{
    reset();
    rewriteFile = nullptr;
    while (cache.hasMoreElements())
        delete cache.getCurrentValue();
    cache.removeAll();
}

void ModRewrite::removeCacheEntry(const char* path)
{
    if (!cache.containsKey(path))
        return;
    SRewriteChache* entry = cache.get(path);
    // Keep the active list free of the entry that goes.
    int kept = 0;
    for (int i = 0; i < activeCount; ++i) {
        if (active[i] != entry)
            active[kept++] = active[i];
    }
    for (int i = kept; i < activeCount; ++i)
        active[i] = nullptr;
    activeCount = kept;
    if (rewriteFile == entry)
        rewriteFile = nullptr;
    cache.remove(path);
    delete entry;
}

void ModRewrite::addActive(SRewriteChache* entry)
{
    // Block results belong to one request: nothing may read a previous request's.
    if (entry->authList) {
        for (auto* node = entry->authList->firstEntry(); node != nullptr; node = node->next)
            node->value.filesMatchState = 0;
    }
    active[activeCount++] = entry;
}

void ModRewrite::loadHtaccess(const char* path, const char* folder)
{
    if (path == nullptr || *path == '\0' || !os::isValidUtf8(path, std::strlen(path)))
        throw ZuException("Invalid UTF8 characters", -1);
    // A file checked within the interval counts as unchanged: no system call at all.
    auto now = std::chrono::steady_clock::now();
    if (checkInterval.count() > 0 && cache.containsKey(path)) {
        SRewriteChache* cached = cache.get(path);
        if (now - cached->checkedAt < checkInterval) {
            if (activeCount >= MAX_ACTIVE)
                throw HTTPHeaderException("Too many .htaccess files apply to this path.",
                                          HTTP_STATUS_INTERNAL_SERVER_ERROR);
            addActive(cached);
            return;
        }
    }
    if (!os::isUsablePath(path) || utf16Units(path) > 1023) {
        // A path longer than the engine takes is refused only where such a file exists: its
        // rules could not be applied. Where it cannot exist (the usual case of an overlong
        // request) there is nothing to apply, and the request goes on to its 404.
        struct stat info;
        if (::stat(path, &info) != 0
            && (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG))
            return;
        throw HTTPHeaderException("The path is too long.", httpStatus(414));
    }
    // O_NONBLOCK: a FIFO named .htaccess must not block the worker.
    fileCheckCount.fetch_add(1, std::memory_order_relaxed);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int openError = errno;
    DescriptorGuard guard(fd);
    // ENAMETOOLONG: a name longer than the file system takes cannot exist.
    if (fd < 0 && (openError == ENOENT || openError == ENOTDIR || openError == ENAMETOOLONG)) {
        removeCacheEntry(path);  // the file went away: its parse is of no further use
        return;
    }
    // A file that exists but cannot be read must not count as none: its rules would be skipped
    // and the folder served without them.
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw HTTPHeaderException("The .htaccess file cannot be read.", HTTP_STATUS_FORBIDDEN);
    // Dropping a file that applies would drop its rules too.
    if (activeCount >= MAX_ACTIVE)
        throw HTTPHeaderException("Too many .htaccess files apply to this path.",
                                  HTTP_STATUS_INTERNAL_SERVER_ERROR);

    rewriteBase = folder != nullptr ? folder : "";
    if (rewriteBase.length() == 0 || rewriteBase.charAt(rewriteBase.length() - 1) != '/')
        rewriteBase += "/";
    if (cache.containsKey(path)) {
        SRewriteChache* cached = cache.get(path);
        // Modification time or size: an edit within the same second usually changes the size,
        // and the nanoseconds tell the rest apart where the file system keeps them.
        if (cached->fileTime == static_cast<std::int64_t>(info.st_mtim.tv_sec)
            && cached->fileTimeNanos == info.st_mtim.tv_nsec
            && cached->fileSize == static_cast<std::uint64_t>(info.st_size)) {
            cached->checkedAt = now;
            addActive(cached);
            return;
        }
        removeCacheEntry(path);
    }
    std::unique_ptr<SRewriteChache> parsed = parseFile(path, guard.release());
    parsed->fileTime = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    parsed->fileTimeNanos = info.st_mtim.tv_nsec;
    parsed->fileSize = static_cast<std::uint64_t>(info.st_size);
    parsed->checkedAt = now;
    SRewriteChache* entry = parsed.get();
    cache.put(path, entry);
    parsed.release();
    addActive(entry);
}

bool ModRewrite::lookupEnvironment(const HTTPRequest& request, const char* name,
                                   ZuString& value) const
{
    if (redirected && std::strcmp(name, "REDIRECT_STATUS") == 0) {
        value = "200";
        return true;
    }
    if (redirected && std::strcmp(name, "REDIRECT_URL") == 0) {
        value = redirectURL;
        return true;
    }
    return RewriteEnvironment::lookup(request.environment, name, value);
}

std::uint64_t ModRewrite::fileChecks()
{
    return fileCheckCount.load();
}

void ModRewrite::loadLevels(const char* documentRoot, const char* directory)
{
    std::string root = documentRoot != nullptr ? documentRoot : "";
    std::string level = directory != nullptr ? directory : "";
    for (;;) {
        loadHtaccess((root + level + "/.htaccess").c_str(), level.c_str());
        if (level.empty())
            return;
        std::size_t slash = level.rfind('/');
        level.resize(slash == std::string::npos ? 0 : slash);
    }
}

