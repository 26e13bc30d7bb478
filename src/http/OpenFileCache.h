#pragma once
// OpenFileCache: what the file system said about a path a moment ago, for the hot road of static
// requests (the folder walk and the static file answer): the status of the path (missing, folder,
// regular file or something else; a symbolic link or not) and, for a regular file, an open
// descriptor or, up to MAX_BODY bytes, its whole content in memory.
//
// An entry is trusted for the check interval after it was taken, as nginx's open file cache
// trusts its entries; the first look-up after that compares the path's status (device, inode,
// size, modification and change times) with the entry's and takes the file afresh when anything
// differs. So a file that was replaced, removed, grown or rewritten is served new within one
// check interval. Within it, a small file is served as it was read (one consistent copy) and a
// large one from the descriptor opened then; the sender takes that file's current size itself.
//
// Changes the server makes itself (WebDAV, FTP) are announced with noteChange(): every cache then
// starts afresh at its next look-up, so the server never serves its own stale copy of them.
//
// One cache per thread (forThread), so a look-up takes no lock. Bounded in entries, in body bytes
// and in descriptors held; the least recently used entry goes first. A check interval of 0 turns
// caching off: every look-up asks the file system.

#include "URIHelpers.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

class OpenFileCache {
public:
    using Clock = std::chrono::steady_clock;
    // The clock the cache reads (tests give their own).
    using Now = Clock::time_point (*)();

    static constexpr std::chrono::milliseconds DEFAULT_CHECK_INTERVAL{1000};
    // Files up to this size are held in memory whole.
    static constexpr std::size_t MAX_BODY = 16 * 1024;

    // Limits of one cache.
    struct Limits {
        std::size_t entries = 1024;            // paths known
        std::size_t bodyBytes = 2 * 1024 * 1024;  // bytes of the bodies held
        std::size_t descriptors = 64;          // open descriptors held
    };

    // The status of a path, symbolic links followed.
    struct Info {
        enum class Kind : unsigned char { MISSING, DIRECTORY, REGULAR, OTHER };
        Kind kind = Kind::MISSING;
        bool link = false;  // the path itself is a symbolic link (also a dangling one)
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t size = 0;
        timespec modified{};
        timespec changed{};

        bool exists() const { return kind != Kind::MISSING; }
        bool isDirectory() const { return kind == Kind::DIRECTORY; }
        bool isRegular() const { return kind == Kind::REGULAR; }
        // Anything but a folder (a regular file, a device, a FIFO ...).
        bool isFile() const { return exists() && !isDirectory(); }
        // The same file in the same state.
        bool sameAs(const Info& other) const;
    };

    // A regular file opened for reading: its status when it was opened and either its whole
    // content (small files) or an open descriptor. Shared: it stays usable while anyone holds it,
    // also after the cache let it go.
    class File {
    public:
        File(const Info& info, int descriptor, std::string body, bool whole);
        ~File();
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        const Info& info() const { return status; }
        // The open descriptor (read it with pread or sendfile at an offset; never close it);
        // -1 for a file held in memory.
        int descriptor() const { return fd; }
        // The whole content of a small file; null when the file is read through descriptor().
        const std::string* body() const { return whole ? &content : nullptr; }
        // The HTTP date of info().modified, made once when the file was opened (the
        // Last-Modified text of every answer from it).
        const char* lastModified() const { return modifiedText; }

    private:
        Info status;
        char modifiedText[HTTP_DATE_LENGTH + 1];
        int fd;
        std::string content;
        bool whole;
    };

    // An empty cache with the default limits, reading the steady clock.
    OpenFileCache();
    // An empty cache with limits, reading now (null: the steady clock).
    OpenFileCache(Limits limits, Now now);
    ~OpenFileCache();
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // The calling thread's cache, with the default limits.
    static OpenFileCache& forThread();

    // The check interval of every cache (0 turns caching off). Thread-safe; set at server start.
    static void setCheckInterval(std::chrono::milliseconds interval);
    static std::chrono::milliseconds getCheckInterval();
    // A file or folder was changed by this server: every cache starts afresh. Thread-safe; call
    // after the change and before it is reported to the client.
    static void noteChange();

    // The status of path (UTF-8).
    Info status(std::string_view path);
    // The regular file at path, opened (or read, when small); null when the path is missing, is
    // no regular file or cannot be opened (errno tells why).
    std::shared_ptr<const File> open(std::string_view path);

    // Paths known, body bytes and descriptors held (for tests).
    std::size_t size() const { return index.size(); }
    std::size_t heldBodyBytes() const { return bodyBytes; }
    std::size_t heldDescriptors() const { return descriptors; }

private:
    struct Entry {
        std::string path;
        Info info;
        Clock::time_point checked;
        std::shared_ptr<const File> file;  // held open or read; null when not (yet)
    };
    using Entries = std::list<Entry>;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const
        {
            return std::hash<std::string_view>()(text);
        }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    };

    Entry& lookup(std::string_view path);
    void startAfreshOnChange();
    static Info statusOf(const std::string& path);
    std::shared_ptr<const File> openFile(Entry& entry);
    void hold(Entry& entry, std::shared_ptr<const File> file);
    void release(Entry& entry);
    bool makeRoom(const Entry& keep, std::size_t bytes, bool descriptor);
    void evictOldest();
    Clock::time_point now() const { return clock != nullptr ? clock() : Clock::now(); }

    static std::atomic<std::uint64_t> changes;
    static std::atomic<std::int64_t> checkIntervalMs;

    Limits limits;
    Now clock;
    Entries entries;  // most recently used first
    std::unordered_map<std::string_view, Entries::iterator, Hash, Equal> index;  // views of path
    std::size_t bodyBytes = 0;
    std::size_t descriptors = 0;
    std::uint64_t seenChanges = 0;
};
