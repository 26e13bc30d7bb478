/*
 * Remembers, per thread through forThread, what paths name and the regular files opened under
 * them. status and open go through lookup, which finds or makes an entry, moves it to the front of
 * a list ordered by use and takes its status again once the check interval has passed. On a miss,
 * open lets openFile read a small file whole or keep a descriptor for a larger one, and hold
 * stores the result if makeRoom finds space. A process-wide change counter makes a cache empty
 * itself at its next lookup.
 */
#include "OpenFileCache.h"

#include "OsText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A file modified within the last seconds may be modified again within the same tick of the file
// system's clock, with its size unchanged: nothing in its status would tell. Such a file is not
// held until it has settled, so it is read afresh.
constexpr std::time_t SETTLE_SECONDS = 2;

// link is passed in because a status that followed a symbolic link describes the target and no
// longer shows the link.
OpenFileCache::Info infoOf(const struct stat& st, bool link)
{
    using Kind = OpenFileCache::Info::Kind;
    OpenFileCache::Info info;
    info.kind = S_ISDIR(st.st_mode) ? Kind::DIRECTORY
                : S_ISREG(st.st_mode) ? Kind::REGULAR
                                      : Kind::OTHER;
    info.link = link;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.modified = st.st_mtim;
    info.changed = st.st_ctim;
    return info;
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads up to length bytes from offset 0, again after short reads; the count read, or -1.
ssize_t readWhole(int fd, char* data, std::size_t length)
{
    // A count below length means the end of the file was reached. pread leaves the descriptor's
    // own offset untouched.
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd, data + got, length - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

// Shared by all threads: noteChange raises it, and each cache compares it with the value it saw
// last, so no thread touches another's entries.
std::atomic<std::uint64_t> OpenFileCache::changes{0};
std::atomic<std::int64_t> OpenFileCache::checkIntervalMs{DEFAULT_CHECK_INTERVAL.count()};

bool OpenFileCache::Info::sameAs(const Info& other) const
{
    if (kind != other.kind)
        return false;
    // A missing path has no device, inode, size or times to compare; only a dangling link is told
    // from no file at all.
    if (kind == Kind::MISSING)
        return link == other.link;
    // The change time catches a rewrite that kept the size and set the modification time back.
    return link == other.link && device == other.device && inode == other.inode &&
           size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

OpenFileCache::File::File(const Info& info, int descriptor, std::string body, bool whole)
    : status(info), fd(descriptor), content(std::move(body)), whole(whole)
{
    formatHTTPDate(static_cast<std::int64_t>(info.modified.tv_sec), modifiedText);
}

// Files are handed out as shared pointers, so a descriptor stays open while a reader still holds
// the file, even after its entry was evicted.
OpenFileCache::File::~File()
{
    if (fd >= 0)
        ::close(fd);
}

OpenFileCache::OpenFileCache() : OpenFileCache(Limits(), nullptr)
{
}

OpenFileCache::OpenFileCache(Limits limits, Now now)
    : limits(limits), clock(now), seenChanges(changes.load(std::memory_order_acquire))
{
}

OpenFileCache::~OpenFileCache() = default;

OpenFileCache& OpenFileCache::forThread()
{
    thread_local OpenFileCache cache;
    return cache;
}

void OpenFileCache::setCheckInterval(std::chrono::milliseconds interval)
{
    // Zero or less turns caching off: status and open then ask the file system on each call.
    checkIntervalMs.store(interval.count() > 0 ? interval.count() : 0, std::memory_order_relaxed);
}

std::chrono::milliseconds OpenFileCache::getCheckInterval()
{
    return std::chrono::milliseconds(checkIntervalMs.load(std::memory_order_relaxed));
}

void OpenFileCache::noteChange()
{
    changes.fetch_add(1, std::memory_order_acq_rel);
}

OpenFileCache::Info OpenFileCache::status(std::string_view path)
{
    if (getCheckInterval().count() == 0)
        return statusOf(std::string(path));
    return lookup(path).info;
}

std::shared_ptr<const OpenFileCache::File> OpenFileCache::open(std::string_view path)
{
    if (getCheckInterval().count() == 0) {
        Entry once{std::string(path), statusOf(std::string(path)), now(), nullptr};
        if (!once.info.isRegular()) {
            // A directory or other non-regular file is reported like a missing one.
            errno = ENOENT;
            return nullptr;
        }
        return openFile(once);
    }
    Entry& entry = lookup(path);
    if (!entry.info.isRegular()) {
        errno = ENOENT;
        return nullptr;
    }
    if (entry.file != nullptr)
        return entry.file;
    std::shared_ptr<const File> file = openFile(entry);
    // hold may decline to keep the file; the caller gets it either way.
    if (file != nullptr)
        hold(entry, file);
    return file;
}

// ---- entries ------------------------------------------------------------------------------------

OpenFileCache::Entry& OpenFileCache::lookup(std::string_view path)
{
    startAfreshOnChange();
    const Clock::time_point at = now();
    auto found = index.find(path);
    if (found != index.end()) {
        Entries::iterator it = found->second;
        // splice relinks the node without moving it, so the iterators and path views in the index
        // stay valid.
        if (it != entries.begin())
            entries.splice(entries.begin(), entries, it);
        Entry& entry = *it;
        // With an interval of 500 ms, an entry checked 499 ms ago is returned without a system
        // call, and one checked 500 ms ago has its status taken again.
        if (at - entry.checked < getCheckInterval())
            return entry;
        Info fresh = statusOf(entry.path);
        entry.checked = at;
        if (!fresh.sameAs(entry.info)) {
            // The held file belongs to the old status, so it is let go and the next open reads
            // afresh.
            release(entry);
            entry.info = fresh;
        }
        return entry;
    }
    // Room is made before the insertion, so the new entry cannot be the one evicted. With a limit
    // of 0 the loop ends on the empty list and a single entry is kept.
    while (!entries.empty() && index.size() >= limits.entries)
        evictOldest();
    std::string key(path);
    Info info = statusOf(key);
    entries.push_front(Entry{std::move(key), info, at, nullptr});
    // The key is a view of the path inside the list node, so it is made only after the string has
    // moved there.
    index.emplace(std::string_view(entries.front().path), entries.begin());
    return entries.front();
}

void OpenFileCache::startAfreshOnChange()
{
    std::uint64_t now = changes.load(std::memory_order_acquire);
    if (now == seenChanges)
        return;
    seenChanges = now;
    // The index is cleared before the entries because its keys view their paths. The counters
    // restart at zero as no entry holds a file any more.
    index.clear();
    entries.clear();
    bodyBytes = 0;
    descriptors = 0;
}

OpenFileCache::Info OpenFileCache::statusOf(const std::string& path)
{
    // A path the server could not name (not usable UTF-8) counts as missing, as everywhere.
    struct stat st;
    if (!os::isUsablePath(path.c_str()) || ::lstat(path.c_str(), &st) != 0)
        return Info();
    if (!S_ISLNK(st.st_mode))
        return infoOf(st, false);
    Info info;
    info.link = true;
    if (::stat(path.c_str(), &st) != 0)
        return info;  // a dangling link: missing
    return infoOf(st, true);
}

// Opens the entry's file; a small one is read whole and closed again. The entry takes the status
// of the file opened, which is the newest.
std::shared_ptr<const OpenFileCache::File> OpenFileCache::openFile(Entry& entry)
{
    // O_NONBLOCK: a FIFO put in place of the file never blocks the opener.
    int fd = ::open(entry.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // errno is set after close, which could overwrite it.
        errno = ENOENT;
        return nullptr;
    }
    Info info = infoOf(st, entry.info.link);
    if (info.size <= MAX_BODY) {
        // One byte more than the limit tells a file that grew since its status was taken.
        std::string body(MAX_BODY + 1, '\0');
        ssize_t got = readWhole(fd, body.data(), body.size());
        // A result of MAX_BODY + 1 bytes means the file has outgrown the limit. That case and a
        // read error fall through to keeping the descriptor.
        if (got >= 0 && static_cast<std::size_t>(got) <= MAX_BODY) {
            ::close(fd);
            body.resize(static_cast<std::size_t>(got));
            body.shrink_to_fit();
            // The size follows the bytes actually read, so it matches the body even if the file
            // changed length after fstat.
            info.size = static_cast<std::uint64_t>(got);
            entry.info = info;
            return std::make_shared<const File>(info, -1, std::move(body), true);
        }
    }
    entry.info = info;
    return std::make_shared<const File>(info, fd, std::string(), false);
}

// Keeps file with its entry when the limits allow (making room from the least recently used).
void OpenFileCache::hold(Entry& entry, std::shared_ptr<const File> file)
{
    // A file modified at second 100 is not held at 101 but is at 102. A modification time in the
    // future gives a negative age and is not held either.
    if (std::time(nullptr) - file->info().modified.tv_sec < SETTLE_SECONDS)
        return;
    const std::string* body = file->body();
    std::size_t bytes = body != nullptr ? body->size() : 0;
    bool descriptor = file->descriptor() >= 0;
    if (!makeRoom(entry, bytes, descriptor))
        return;
    release(entry);
    entry.file = std::move(file);
    bodyBytes += bytes;
    descriptors += descriptor ? 1 : 0;
}

// Takes off exactly what hold added, so both counters match the files held; the entry and its
// status stay.
void OpenFileCache::release(Entry& entry)
{
    if (entry.file == nullptr)
        return;
    if (const std::string* body = entry.file->body())
        bodyBytes -= body->size();
    if (entry.file->descriptor() >= 0)
        --descriptors;
    entry.file.reset();
}

bool OpenFileCache::makeRoom(const Entry& keep, std::size_t bytes, bool descriptor)
{
    // A file that could not fit even into an empty cache is refused before others are released for
    // nothing.
    if (bytes > limits.bodyBytes || (descriptor && limits.descriptors == 0))
        return false;
    auto full = [&] {
        return bodyBytes + bytes > limits.bodyBytes ||
               (descriptor && descriptors + 1 > limits.descriptors);
    };
    for (auto it = entries.rbegin(); it != entries.rend() && full(); ++it) {
        if (&*it == &keep || it->file == nullptr)
            continue;
        bool holdsBody = it->file->body() != nullptr;
        // Only files that use up the exceeded limit are released. With 100 bytes allowed, 90 held
        // and 30 wanted, bodies go from the least recently used end until at most 70 remain.
        if ((holdsBody && bodyBytes + bytes > limits.bodyBytes) ||
            (!holdsBody && descriptor && descriptors + 1 > limits.descriptors))
            release(*it);
    }
    return !full();
}

void OpenFileCache::evictOldest()
{
    Entry& oldest = entries.back();
    release(oldest);
    // The index key views the path of this node, so it is erased before the node is destroyed. The
    // caller makes sure the list is not empty.
    index.erase(std::string_view(oldest.path));
    entries.pop_back();
}
