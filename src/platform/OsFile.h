#pragma once
// File-system helpers of the Linux platform layer used by the file classes: the status of a file
// or folder in the library's terms, the folder test behind "file not found" versus "path not
// found", and the replacement of a file's whole content through a temporary file and rename.

#include <cstddef>
#include <cstdint>
#include <string>

namespace os {

// What the library reports about one file or folder. Times are Unix seconds (0 for times before
// 1970). created is the birth time where the file system records one, else the earlier of the
// status-change and modification times.
struct FileStatus {
    bool isDirectory = false;
    bool ownerWritable = true;
    std::int64_t size = 0;
    std::uint64_t created = 0;
    std::uint64_t accessed = 0;
    std::uint64_t modified = 0;
};

// Status of an open descriptor (O_PATH descriptors included). False with errno set on failure.
bool statusOf(int fd, FileStatus& out);

// Status of the entry name of the open folder dirFd. A symbolic link is followed; a link whose
// target is missing is described itself. False with errno set when the entry is gone.
bool statusAt(int dirFd, const char* name, FileStatus& out);

// True when the folder that would hold path exists: the text before the last "/" ("/" for a path
// right under the root, the current folder for a bare name). Keeps errno unchanged.
bool parentFolderExists(const char* path);

// The folder that holds path: the text before the last "/" ("/" for a path right under the root,
// "." for a bare name).
std::string folderOf(const std::string& path);

// Writes all n bytes to fd, again after short writes and interruptions. False with errno set.
bool writeAll(int fd, const char* data, std::size_t n);

// A fresh candidate name ".<name>.<random>.tmp" beside target (in the same folder).
std::string temporaryName(const std::string& target);

// Creates a new file ".<name>.<random>.tmp" beside target (in the same folder, so it can be
// renamed over target) exclusively (O_EXCL, close-on-exec) with the mode bits less the umask.
// Returns its descriptor and its path in tempPath, or -1 with errno set.
int createTemporaryFile(const std::string& target, unsigned mode, std::string& tempPath);

// True when path, read the way the system reads it (symbolic links followed), stays inside root:
// the deepest part of path that exists resolves to root or a folder below it, and path is not a
// dangling symbolic link (a create would follow it to wherever it points). False as well when
// root cannot be resolved. Thread-safe; the answer holds for the moment of the call.
bool staysInside(const char* root, const char* path);

// Bytes an unprivileged user may still write on the file system that holds path; -1 (errno
// set) when path cannot be looked at.
std::int64_t freeSpace(const char* path);

// Which step of replaceFile failed.
enum class ReplaceFailure { NONE, OPEN, WRITE, FLUSH, RENAME };

// Replaces the content of the file at path with the n bytes at data, so that the file holds either
// its old or its new content whatever fails: the bytes go to a new temporary file in the same
// folder, which is flushed to disk and renamed over path. An existing file keeps its permission
// bits (and, where allowed, its owner); a symbolic link is followed and its target replaced. A new
// file gets 0666 less the umask. On failure the temporary file is removed, errno tells why and the
// result names the failing step (OPEN also for an unusable path or a path naming a folder).
ReplaceFailure replaceFile(const char* path, const void* data, std::size_t n);

}  // namespace os
