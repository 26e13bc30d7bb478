/*
 * Wraps the system's file calls into status queries, a containment test for paths and the
 * replacement of a file in one step. Status queries go through statusFrom, which fills a
 * FileStatus from statx or, without it, from fstatat. replaceFile resolves a link, creates a
 * temporary file beside the target, writes and flushes it, and then renames it over the target.
 * Errors travel in errno, so cleanup calls must not disturb it before the caller reads it.
 */
#include "OsFile.h"

#include "OsText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace os {

namespace {

std::uint64_t unixSeconds(std::int64_t seconds)
{
    // A negative time would turn into a huge unsigned number, so it becomes 0.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void fromStat(const struct stat& st, FileStatus& out)
{
    out.isDirectory = S_ISDIR(st.st_mode);
    out.ownerWritable = (st.st_mode & S_IWUSR) != 0;
    // Folders report size 0, as the listings and WebDAV expect.
    out.size = out.isDirectory ? 0 : static_cast<std::int64_t>(st.st_size);
    out.accessed = unixSeconds(st.st_atim.tv_sec);
    out.modified = unixSeconds(st.st_mtim.tv_sec);
    out.created = unixSeconds(st.st_ctim.tv_sec < st.st_mtim.tv_sec ? st.st_ctim.tv_sec
                                                                    : st.st_mtim.tv_sec);
}

void fromStatx(const struct statx& st, FileStatus& out)
{
    out.isDirectory = S_ISDIR(st.stx_mode);
    out.ownerWritable = (st.stx_mode & S_IWUSR) != 0;
    out.size = out.isDirectory ? 0 : static_cast<std::int64_t>(st.stx_size);
    out.accessed = unixSeconds(st.stx_atime.tv_sec);
    out.modified = unixSeconds(st.stx_mtime.tv_sec);
    // stx_mask tells which fields the file system really supplied; without this bit stx_btime
    // holds no birth time.
    if (st.stx_mask & STATX_BTIME)
        out.created = unixSeconds(st.stx_btime.tv_sec);
    else
        out.created = unixSeconds(st.stx_ctime.tv_sec < st.stx_mtime.tv_sec ? st.stx_ctime.tv_sec
                                                                            : st.stx_mtime.tv_sec);
}

// statx where the kernel offers it (for the birth time), plain fstatat otherwise.
bool statusFrom(int dirFd, const char* name, int flags, FileStatus& out)
{
    struct statx stx;
    if (statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) == 0) {
        fromStatx(stx, out);
        return true;
    }
    // Only a missing system call leads to the fallback. Any other error is the final answer, and
    // its errno is what statusAt tests afterwards.
    if (errno != ENOSYS)
        return false;
    struct stat st;
    if (fstatat(dirFd, name, &st, flags) != 0)
        return false;
    fromStat(st, out);
    return true;
}

}  // namespace

std::string folderOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool writeAll(int fd, const char* data, std::size_t n)
{
    while (n > 0) {
        ssize_t written = ::write(fd, data, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write that returns 0 sets no errno and would repeat endlessly, so it is turned into an
        // error here.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string temporaryName(const std::string& target)
{
    std::size_t slash = target.rfind('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // A long name keeps its head only, so the temporary's name stays within NAME_MAX.
    if (name.size() > 100)
        name.resize(100);
    static const char HEX[] = "0123456789abcdef";
    std::random_device random;
    std::string suffix;
    // Takes eight hex digits from one random value, the lowest four bits first: 0x1234abcd gives
    // "dcba4321".
    for (unsigned value = random(), k = 0; k < 8; ++k, value >>= 4)
        suffix += HEX[value & 0xF];
    return folderOf(target) + "/." + name + "." + suffix + ".tmp";
}

int createTemporaryFile(const std::string& target, unsigned mode, std::string& tempPath)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = temporaryName(target);
        int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                        static_cast<mode_t>(mode));
        // Only a name that is already taken is worth another try. After 100 such collisions errno
        // is still EEXIST for the caller.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool statusOf(int fd, FileStatus& out)
{
    // With AT_EMPTY_PATH the empty name makes the call describe the descriptor itself instead of
    // an entry below it.
    return statusFrom(fd, "", AT_EMPTY_PATH, out);
}

bool statusAt(int dirFd, const char* name, FileStatus& out)
{
    if (statusFrom(dirFd, name, 0, out))
        return true;
    // ENOENT can mean a missing entry or a link without a target. The second look does not follow
    // links, so it succeeds for the link and fails again for the missing entry.
    return errno == ENOENT && statusFrom(dirFd, name, AT_SYMLINK_NOFOLLOW, out);
}

namespace {

// The resolved form of path (symbolic links followed), empty when it cannot be resolved.
std::string realPath(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return std::string();
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool isBelow(const std::string& path, const std::string& root)
{
    if (path.compare(0, root.size(), root) != 0)
        return false;
    // A common prefix is not enough: "/srv/ab" begins with "/srv/a", but its character at index 6
    // is "b" and not "/", so it lies outside. The root "/" already ends in the slash and needs its
    // own case.
    return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

}  // namespace

bool staysInside(const char* root, const char* path)
{
    std::string top = realPath(root);
    if (top.empty())
        return false;
    std::string probe(path);
    struct stat status;
    // lstat also finds a link whose target is missing. realPath then fails for it and the answer
    // is false, instead of the search moving on to the parent folder.
    if (lstat(probe.c_str(), &status) == 0) {
        std::string resolved = realPath(probe);
        return !resolved.empty() && isBelow(resolved, top);
    }
    // The part that does not exist cannot hold links: resolve the deepest folder that exists.
    while (!probe.empty()) {
        // Cuts one name per round: "/srv/new/x" becomes "/srv/new", then "/srv". For "/x" one
        // character is kept, so the probe ends at "/" and not at an empty string.
        std::size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos)
            probe = ".";
        else
            probe.resize(slash == 0 ? 1 : slash);
        if (lstat(probe.c_str(), &status) == 0) {
            std::string resolved = realPath(probe);
            return !resolved.empty() && isBelow(resolved, top);
        }
        if (probe == "." || probe == "/")
            break;
    }
    return false;
}

std::int64_t freeSpace(const char* path)
{
    struct statvfs info;
    if (::statvfs(path, &info) != 0)
        return -1;
    // f_bavail leaves out the blocks reserved for root and is counted in units of f_frsize, not
    // f_bsize.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

bool parentFolderExists(const char* path)
{
    int saved = errno;
    struct stat st;
    bool exists = stat(folderOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    errno = saved;
    return exists;
}

ReplaceFailure replaceFile(const char* path, const void* data, std::size_t n)
{
    if (!isUsablePath(path) || *path == '\0') {
        errno = path != nullptr && std::strlen(path) >= PATH_MAX ? ENAMETOOLONG : EINVAL;
        return ReplaceFailure::OPEN;
    }
    std::string target = path;
    struct stat old;
    bool exists = lstat(path, &old) == 0;
    // A rename onto a link would replace the link itself, so the target becomes the resolved path.
    // The status is read again because lstat described the link, not the file behind it.
    if (exists && S_ISLNK(old.st_mode)) {
        char* resolved = realpath(path, nullptr);
        if (resolved != nullptr) {
            target = resolved;
            std::free(resolved);
        }
        exists = stat(target.c_str(), &old) == 0;
    }
    if (exists && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return ReplaceFailure::OPEN;
    }

    // A file that exists is first created private, then given the old file's bits before any
    // content is written, so a secret file is never readable by others on the way.
    std::string tempPath;
    int fd = createTemporaryFile(target, exists ? 0600 : 0666, tempPath);
    if (fd < 0)
        return ReplaceFailure::OPEN;
    ReplaceFailure failure = ReplaceFailure::NONE;
    if (exists) {
        // The owner is set before the mode, since a change of owner can clear the set-user-ID and
        // set-group-ID bits that fchmod then puts back.
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only root may give a file away; the owner stays the writer's otherwise.
        }
        if (fchmod(fd, old.st_mode & 07777) != 0)
            failure = ReplaceFailure::OPEN;
    }
    if (failure == ReplaceFailure::NONE && !writeAll(fd, static_cast<const char*>(data), n))
        failure = ReplaceFailure::WRITE;
    // The content must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete data.
    if (failure == ReplaceFailure::NONE && fsync(fd) != 0)
        failure = ReplaceFailure::FLUSH;
    // close and unlink may overwrite errno, so the value of the first failing step is kept and put
    // back at the end.
    int saved = errno;
    if (::close(fd) != 0 && failure == ReplaceFailure::NONE) {
        failure = ReplaceFailure::WRITE;
        saved = errno;
    }
    // Both names lie in the same folder, so the rename swaps the file atomically and readers see
    // either the old or the new content.
    if (failure == ReplaceFailure::NONE && rename(tempPath.c_str(), target.c_str()) != 0) {
        failure = ReplaceFailure::RENAME;
        saved = errno;
    }
    if (failure != ReplaceFailure::NONE) {
        unlink(tempPath.c_str());
        errno = saved;
        return failure;
    }
    // Make the rename itself durable; a folder that cannot be synced changes nothing.
    int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        ::close(folder);
    }
    return ReplaceFailure::NONE;
}

}  // namespace os
