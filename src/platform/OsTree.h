#pragma once
// File and folder changes of the Linux platform layer that never follow a symbolic link and never
// replace what they did not mean to: entries are created exclusively (O_EXCL, mkdir), renamed
// with RENAME_NOREPLACE, copied into an unnamed file (O_TMPFILE) that is linked into place,
// which never replaces, and trees are walked through folder descriptors opened with O_NOFOLLOW,
// so a link is copied or removed as a link and its target is never touched. Paths are UTF-8.
//
// Every operation returns false with errno set on failure; what a tree operation finished
// before a failure stays done. All functions are thread-safe; two threads working on the same
// files get what the kernel's operations give (nothing is locked).

#include <cstdint>
#include <string>

namespace os {

// What a path names, its last component not followed.
enum class EntryKind { NONE, FILE, DIRECTORY, LINK, OTHER };

// The kind of the entry at path (lstat); NONE when nothing is there or the path is unusable.
EntryKind entryKindOf(const char* path);

// Creates the folder path (0777 less the umask); fails when anything exists there.
bool makeFolder(const char* path);
// Removes the empty folder path (not a link to one).
bool removeFolder(const char* path);
// Removes the file or symbolic link path (never a folder).
bool removeFile(const char* path);

// Renames from to to unless something exists at to (RENAME_NOREPLACE; where the file system
// lacks it, a file or link is linked to its new name and unlinked from the old). Fails with
// EXDEV across file systems.
bool renameNoReplace(const char* from, const char* to);

// Copies the file or symbolic link from to the new name to: a file, with from's permission bits,
// into an unnamed file in to's folder that gets its name by a link only when complete (where the
// file system has no unnamed files, a hidden temporary renamed without replacing); a link as a
// link with the same target text. Fails when anything exists at to, when from is a folder,
// or when the parent of to is missing.
bool copyEntryNoReplace(const char* from, const char* to);

// Copies the tree of the folder from to the new folder to (which must not exist), entry by entry
// in name order; stops at the first failure. Links are copied as links.
bool copyTree(const char* from, const char* to);
// Removes the folder path with everything below it; links are removed, never followed. Stops
// at the first failure.
bool removeTree(const char* path);

// Moves the file, link or folder from to to without replacing anything at to: a rename, or
// across file systems a copy (copyEntryNoReplace or copyTree) followed by the removal of from.
bool moveNoReplace(const char* from, const char* to);

// A file written beside its target and renamed over the target only by commit(), so the target
// holds its old content until the new one is complete and on disk. Until the commit the file has
// no name at all (O_TMPFILE; where the file system lacks it, a hidden temporary name), so a
// listing never shows it and a crash leaves nothing behind. A target that exists keeps its
// permission bits; a symbolic link at the target is replaced by the file, never followed.
// Destroying an uncommitted file drops it.
class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates the temporary file for target. Fails (EISDIR) when target is a folder, and when its
    // folder is missing or not writable.
    bool open(const char* target);
    // Appends n bytes.
    bool write(const void* data, std::size_t n);
    // Flushes the content to disk and renames the temporary over the target.
    bool commit();
    // Removes the temporary file (nothing once committed).
    void discard();

private:
    bool nameUnnamed();

    int fd = -1;
    std::string target;
    std::string temporary;  // the file's name; empty while it has none
};

}  // namespace os
