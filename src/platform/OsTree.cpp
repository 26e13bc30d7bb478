/*
 * Changes files and folders through Linux system calls and reports failure as false with errno
 * set. The public path functions check their arguments first and then hand over to helpers that
 * work relative to an open folder descriptor, with AT_FDCWD standing in for plain paths.
 * copyFolderContent and copyEntryAt call each other to descend a tree, while removeFolderContent
 * recurses on itself. New file content goes into an unnamed or temporary file and gets its final
 * name last. ReplacingFile spreads that over several calls: open, any number of writes, then
 * commit; its state is the descriptor, the target path and the temporary name. Cleanup steps
 * restore errno so that the first failure reaches the caller.
 */
#include "OsTree.h"

#include "OsFile.h"
#include "OsText.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace os {

namespace {

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t COPY_BLOCK = 65536;

// A descriptor closed at the end of its scope; errno survives the close.
class Descriptor {
public:
    // Takes ownership of fd. A negative value is accepted, so the result of a failed open can be
    // passed straight in and tested through get() afterwards.
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// Sets errno itself because no system call has run yet when a path is refused. The path is
// dereferenced only after isUsablePath has accepted it, so the two tests must keep their order.
bool usable(const char* path)
{
    if (isUsablePath(path) && *path != '\0')
        return true;
    errno = ENOENT;
    return false;
}

bool renameAtNoReplace(int fromDir, const char* from, int toDir, const char* to)
{
    if (::syscall(SYS_renameat2, fromDir, from, toDir, to, RENAME_NOREPLACE) == 0)
        return true;
    // Only these two codes lead to the fallback. EEXIST, EXDEV and the rest are final answers, and
    // moveNoReplace depends on seeing EXDEV unchanged.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE: link() never replaces either. Folders cannot be
    // linked, so they are refused there.
    struct stat st;
    if (fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // With flags 0 a symbolic link is linked itself, not its target. The old name goes only after
    // the new one exists, so the entry has a name at every moment.
    if (linkat(fromDir, from, toDir, to, 0) != 0)
        return false;
    return unlinkat(fromDir, from, 0) == 0;
}

// Copies the whole content of in to out: copy_file_range inside the kernel where the file
// systems allow it, read and write otherwise.
bool copyContent(int in, int out)
{
    for (;;) {
        // The null offsets make the kernel use and advance the file positions of both descriptors.
        // A fallback after some chunks therefore continues where the last one ended: after 1 GiB
        // copied here, read() starts at 1 GiB.
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        break;
    }
    std::vector<char> block(COPY_BLOCK);
    for (;;) {
        ssize_t n = ::read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // read() may return fewer bytes than the block holds, so just the n bytes received are
        // passed on.
        if (!writeAll(out, block.data(), static_cast<std::size_t>(n)))
            return false;
    }
}

// A new file without a name in folder (O_TMPFILE), or -1 with errno set. unsupported tells that
// the file system does not offer such files, or that /proc, through which they get their name,
// is missing.
int openUnnamed(const std::string& folder, unsigned mode, bool& unsupported)
{
    // Checked before the file is created, because linkUnnamed could not name it later without
    // /proc. The caller must look at unsupported before the descriptor: true means try a named
    // temporary, false with -1 means a real failure such as a missing folder.
    unsupported = access("/proc/self/fd", X_OK) != 0;
    if (unsupported)
        return -1;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    // EISDIR belongs here because a kernel that does not know O_TMPFILE sees an attempt to open a
    // folder for writing.
    unsupported = fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
    return fd;
}

// Gives the unnamed file fd the name path. A link never replaces anything (EEXIST).
bool linkUnnamed(int fd, const std::string& path)
{
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The /proc entry is itself a symbolic link to the open file. Without AT_SYMLINK_FOLLOW the
    // call would try to link that entry instead of the file behind it.
    return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool copyLinkAt(int fromDir, const char* from, int toDir, const char* to)
{
    std::vector<char> text(4096);
    ssize_t n = readlinkat(fromDir, from, text.data(), text.size() - 1);
    if (n < 0)
        return false;
    // readlinkat does not terminate the text. Reading at most size - 1 bytes, here 4095, leaves
    // room for the zero that symlinkat needs.
    text[static_cast<std::size_t>(n)] = '\0';
    return symlinkat(text.data(), toDir, to) == 0;
}

// The regular file from of fromDir copied to the new entry to of toDir.
bool copyFileAt(int fromDir, const char* from, int toDir, const char* to)
{
    Descriptor in(openat(fromDir, from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (in.get() < 0 || fstat(in.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // O_EXCL guarantees that the entry was created by this call, which is what entitles the
    // failure path below to unlink it. The permission bits are further reduced by the umask, and
    // set-user-ID, set-group-ID and sticky bits are not carried over.
    Descriptor out(openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          st.st_mode & 0777));
    if (out.get() < 0)
        return false;
    if (copyContent(in.get(), out.get()))
        return true;
    unlinkat(toDir, to, 0);
    return false;
}

// The names of the open folder dir (a duplicate is read), without "." and "..", sorted.
bool namesOf(int dir, std::vector<std::string>& names)
{
    // closedir also closes the descriptor it reads from, so a duplicate is handed over and dir
    // stays open for the caller's *at calls.
    int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    DIR* stream = fdopendir(copy);
    if (stream == nullptr) {
        ::close(copy);
        return false;
    }
    // A duplicate shares its read position with dir. Without the rewind, a folder that had been
    // read before would appear empty.
    rewinddir(stream);
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be zero beforehand. The value is kept across closedir, which may change it.
    errno = 0;
    while (dirent* entry = readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    int failure = errno;
    closedir(stream);
    errno = failure;
    if (failure != 0)
        return false;
    std::sort(names.begin(), names.end());
    return true;
}

bool copyFolderContent(int from, int to);

// Copies one entry under the same name, choosing the way by its own type without following links.
// For a folder, the new one is created and both are opened, then copyFolderContent goes one level
// deeper; each level keeps two descriptors open until it returns.
bool copyEntryAt(int from, int to, const std::string& name)
{
    struct stat st;
    if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return copyLinkAt(from, name.c_str(), to, name.c_str());
    if (S_ISREG(st.st_mode))
        return copyFileAt(from, name.c_str(), to, name.c_str());
    if (!S_ISDIR(st.st_mode)) {
        errno = EINVAL;  // devices, pipes and sockets are no content to copy
        return false;
    }
    if (mkdirat(to, name.c_str(), 0777) != 0)
        return false;
    Descriptor source(openat(from, name.c_str(), FOLDER_FLAGS));
    Descriptor target(openat(to, name.c_str(), FOLDER_FLAGS));
    if (source.get() < 0 || target.get() < 0)
        return false;
    return copyFolderContent(source.get(), target.get());
}

bool copyFolderContent(int from, int to)
{
    std::vector<std::string> names;
    if (!namesOf(from, names))
        return false;
    for (const std::string& name : names) {
        if (!copyEntryAt(from, to, name))
            return false;
    }
    return true;
}

// Empties the folder depth first, since a folder can be removed only once nothing is left in it.
// The names are collected before the first removal, so deleting entries does not disturb the
// reading of the folder.
bool removeFolderContent(int folder)
{
    std::vector<std::string> names;
    if (!namesOf(folder, names))
        return false;
    for (const std::string& name : names) {
        struct stat st;
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;  // gone meanwhile: what was asked for
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes this fail if the name has become a symbolic link since the fstatat,
            // so the walk cannot leave the tree through it.
            Descriptor child(openat(folder, name.c_str(), FOLDER_FLAGS));
            if (child.get() < 0 || !removeFolderContent(child.get()))
                return false;
            if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
                return false;
        } else if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            return false;
        }
    }
    return true;
}

}  // namespace

EntryKind entryKindOf(const char* path)
{
    struct stat st;
    if (!isUsablePath(path) || *path == '\0' || lstat(path, &st) != 0)
        return EntryKind::NONE;
    if (S_ISREG(st.st_mode))
        return EntryKind::FILE;
    if (S_ISDIR(st.st_mode))
        return EntryKind::DIRECTORY;
    if (S_ISLNK(st.st_mode))
        return EntryKind::LINK;
    return EntryKind::OTHER;
}

bool makeFolder(const char* path)
{
    return usable(path) && mkdir(path, 0777) == 0;
}

bool removeFolder(const char* path)
{
    return usable(path) && rmdir(path) == 0;
}

bool removeFile(const char* path)
{
    return usable(path) && unlink(path) == 0;
}

bool renameNoReplace(const char* from, const char* to)
{
    return usable(from) && usable(to) && renameAtNoReplace(AT_FDCWD, from, AT_FDCWD, to);
}

bool copyEntryNoReplace(const char* from, const char* to)
{
    if (!usable(from) || !usable(to))
        return false;
    struct stat st;
    if (lstat(from, &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return copyLinkAt(AT_FDCWD, from, AT_FDCWD, to);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // This check only saves the work of a copy that would be refused. An entry that appears at to
    // later is still caught by the link or rename at the end, neither of which replaces.
    if (faccessat(AT_FDCWD, to, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;  // refused early, before the content is copied
        return false;
    }
    Descriptor in(open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    // The type and mode are read again from the open descriptor, because the path may name another
    // entry than it did at the lstat.
    if (in.get() < 0 || fstat(in.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // The copy is complete before it gets its name, so a reader never sees half of it.
    bool unsupported = false;
    std::string temporary;
    int fd = openUnnamed(folderOf(to), 0600, unsupported);
    if (unsupported)
        fd = createTemporaryFile(to, 0600, temporary);
    Descriptor out(fd);
    if (out.get() < 0)
        return false;
    // The order matters: content, then permission bits, then the name. The file stays at 0600
    // until it is complete, and fchmod is not subject to the umask. An empty temporary means the
    // file is unnamed and is linked; otherwise the named temporary is renamed.
    bool copied = copyContent(in.get(), out.get()) && fchmod(out.get(), st.st_mode & 07777) == 0 &&
                  (temporary.empty()
                       ? linkUnnamed(out.get(), to)
                       : renameAtNoReplace(AT_FDCWD, temporary.c_str(), AT_FDCWD, to));
    // An unnamed file vanishes when its last descriptor closes, so only a named temporary has to
    // be removed.
    if (!copied && !temporary.empty()) {
        int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
    }
    return copied;
}

bool copyTree(const char* from, const char* to)
{
    if (!usable(from) || !usable(to))
        return false;
    // The source is opened before anything is created, so a missing source leaves no empty folder
    // at to.
    Descriptor source(open(from, FOLDER_FLAGS));
    if (source.get() < 0 || mkdir(to, 0777) != 0)
        return false;
    Descriptor target(open(to, FOLDER_FLAGS));
    return target.get() >= 0 && copyFolderContent(source.get(), target.get());
}

bool removeTree(const char* path)
{
    if (!usable(path))
        return false;
    Descriptor folder(open(path, FOLDER_FLAGS));
    if (folder.get() < 0 || !removeFolderContent(folder.get()))
        return false;
    return rmdir(path) == 0;
}

bool moveNoReplace(const char* from, const char* to)
{
    if (renameNoReplace(from, to))
        return true;
    if (errno != EXDEV)
        return false;
    // Another file system: the copy is made first, the source goes only when it is complete.
    if (entryKindOf(from) == EntryKind::DIRECTORY)
        return copyTree(from, to) && removeTree(from);
    return copyEntryNoReplace(from, to) && removeFile(from);
}

// ---- ReplacingFile ------------------------------------------------------------------------------

ReplacingFile::~ReplacingFile()
{
    discard();
}

bool ReplacingFile::open(const char* path)
{
    // Drops whatever an earlier open left uncommitted, so one object can serve several files in
    // turn.
    discard();
    if (!usable(path))
        return false;
    struct stat old;
    bool found = lstat(path, &old) == 0;
    if (found && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return false;
    }
    bool exists = found && S_ISREG(old.st_mode);
    target = path;
    // A replacement for an existing file stays private until fchmod below gives it the old bits. A
    // new file, or one taking the place of a link, gets 0666 less the umask.
    unsigned mode = exists ? 0600 : 0666;
    bool unsupported = false;
    fd = openUnnamed(folderOf(target), mode, unsupported);
    if (unsupported)
        fd = createTemporaryFile(target, mode, temporary);
    if (fd < 0)
        return false;
    if (exists && fchmod(fd, old.st_mode & 07777) != 0) {
        discard();
        return false;
    }
    return true;
}

bool ReplacingFile::write(const void* data, std::size_t n)
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    return writeAll(fd, static_cast<const char*>(data), n);
}

bool ReplacingFile::commit()
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    // The content is flushed before the rename, so that the target's name does not lead to data
    // not yet on disk. An unnamed file must first get a name, because linking cannot replace an
    // existing target while rename can.
    bool done = fsync(fd) == 0 && (!temporary.empty() || nameUnnamed());
    int saved = errno;
    // A close that reports an error also stops the commit before the target is touched. An earlier
    // failure keeps its own errno.
    if (::close(fd) != 0 && done) {
        done = false;
        saved = errno;
    }
    fd = -1;
    if (done && ::rename(temporary.c_str(), target.c_str()) != 0) {
        done = false;
        saved = errno;
    }
    if (!done) {
        unlink(temporary.c_str());
        temporary.clear();
        errno = saved;
        return false;
    }
    // The temporary name no longer exists after the rename. Clearing it keeps the later discard()
    // from unlinking that path.
    temporary.clear();
    Descriptor folder(::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        fsync(folder.get());  // makes the rename durable; a folder that cannot be synced is fine
    return true;
}

// Gives the unnamed file a hidden temporary name beside the target, from which commit() renames
// it over the target.
bool ReplacingFile::nameUnnamed()
{
    // Only a name already taken is worth another try; other errors would repeat. After 100
    // collisions errno is still EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporaryName(target);
        if (linkUnnamed(fd, name)) {
            temporary = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Can be called repeatedly and in any state. errno is kept because open() calls this after a
// failed fchmod and its caller needs that reason.
void ReplacingFile::discard()
{
    int saved = errno;
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!temporary.empty()) {
        unlink(temporary.c_str());
        temporary.clear();
    }
    errno = saved;
}

}  // namespace os
