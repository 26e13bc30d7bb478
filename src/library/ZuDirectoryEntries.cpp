/*
 * Takes a snapshot of the matching names while the object is being constructed, then looks each
 * one up only when nextEntry asks for it. The open folder descriptor and the name list are the
 * shared state: startSearch fills both, and nextEntry passes the descriptor with a bare name to
 * get the status. A descriptor of -1 is how a refused or failed search shows, and nextEntry then
 * ends at once. Each object closes its own descriptor, so copies work on duplicates.
 */
#include "ZuDirectoryEntries.h"

#include "OsFile.h"
#include "OsText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

unsigned char foldCase(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Length of the UTF-8 character starting at s (1 for a stray byte).
std::size_t characterLength(const unsigned char* s)
{
    // The lead byte announces the length, but the loop stops at the first byte that is not a
    // continuation byte. The terminating zero is such a byte, so E2 followed by 0 counts as 1 and
    // the scan stays inside the string.
    std::size_t n = *s >= 0xF0 ? 4 : *s >= 0xE0 ? 3 : *s >= 0xC0 ? 2 : 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((s[k] & 0xC0) != 0x80)
            return k;
    return n;
}

bool isSafePattern(const char* pattern)
{
    return std::strchr(pattern, '/') == nullptr && std::strchr(pattern, '\\') == nullptr
           && std::strstr(pattern, "..") == nullptr;
}

// "." and ".." first, then the other names in byte order.
bool deliveredBefore(const std::string& a, const std::string& b)
{
    // Byte order alone would put a name such as "-a" ahead of ".", because 2D is below 2E; the
    // rank keeps the two folder entries in front.
    auto rank = [](const std::string& s) { return s == "." ? 0 : s == ".." ? 1 : 2; };
    if (rank(a) != rank(b))
        return rank(a) < rank(b);
    return a < b;
}

ZuULong attributesOf(const std::string& name, const os::FileStatus& status)
{
    ZuULong attributes = 0;
    if (status.isDirectory)
        attributes |= ZuFileInfo::ATTRIBUTE_DIRECTORY;
    if (!status.ownerWritable)
        attributes |= ZuFileInfo::ATTRIBUTE_READONLY;
    if (name.size() > 1 && name[0] == '.' && name != "..")
        attributes |= ZuFileInfo::ATTRIBUTE_HIDDEN;
    return attributes != 0 ? attributes : ZuFileInfo::ATTRIBUTE_NORMAL;
}

}  // namespace

// A failed match after a "*" resumes one character further (linear backtracking, no recursion).
bool ZuDirectoryEntries::matchesPattern(const char* pattern, const char* name)
{
    // Taken literally the pattern would demand a dot; this shortcut lets "README" match too.
    if (std::strcmp(pattern, "*.*") == 0)
        return true;
    const auto* p = reinterpret_cast<const unsigned char*>(pattern);
    const auto* n = reinterpret_cast<const unsigned char*>(name);
    const unsigned char* starPattern = nullptr;
    const unsigned char* starName = nullptr;
    // With "a*b" against "aXbYb", the first b matches but the pattern then ends at Y, so matching
    // restarts after the star from the next character until the last b ends both strings.
    while (*n != 0) {
        if (*p == '*') {
            starPattern = ++p;
            starName = n;
        } else if (*p == '?') {
            ++p;
            n += characterLength(n);
        } else if (*p != 0 && foldCase(*p) == foldCase(*n)) {
            ++p;
            ++n;
        } else if (starPattern != nullptr) {
            p = starPattern;
            starName += characterLength(starName);
            n = starName;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run, so "abc*" accepts "abc".
    while (*p == '*')
        ++p;
    return *p == 0;
}

ZuDirectoryEntries::ZuDirectoryEntries(const char* directory, const char* pattern)
{
    if (directory == nullptr || *directory == '\0' || !os::isUsablePath(directory))
        return;
    if (pattern == nullptr || *pattern == '\0') {
        // The path itself: its last part, looked up in the folder that holds it.
        std::string path = directory;
        std::size_t slash = path.rfind('/');
        // A path ending in a slash has no last part to look up, so the walk stays empty; this also
        // covers "/".
        if (slash == path.size() - 1)
            return;
        // "a.txt" is looked up in ".", "/etc" in "/", and "/home/x" in "/home".
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        startSearch(folder, nullptr);
        // Existence is not checked here; nextEntry skips the name if its status cannot be read.
        if (folderHandle >= 0)
            names.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
        return;
    }
    if (!isSafePattern(pattern) || std::strlen(directory) + 1 + std::strlen(pattern) >= PATH_MAX)
        return;
    startSearch(directory, pattern);
}

void ZuDirectoryEntries::startSearch(const std::string& folder, const char* pattern)
{
    folderHandle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderHandle < 0 || pattern == nullptr)
        return;
    // closedir closes the descriptor given to fdopendir, so the listing runs on a duplicate and
    // folderHandle stays open for nextEntry.
    int listing = fcntl(folderHandle, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0)
            ::close(listing);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        std::size_t length = std::strlen(entry->d_name);
        if (os::isValidUtf8(entry->d_name, length) && matchesPattern(pattern, entry->d_name))
            names.emplace_back(entry->d_name, length);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), deliveredBefore);
}

ZuDirectoryEntries::ZuDirectoryEntries(const ZuDirectoryEntries& other)
    : names(other.names), nextIndex(other.nextIndex)
{
    // The copy continues at the same index. If duplication fails its handle is -1 and it delivers
    // nothing.
    if (other.folderHandle >= 0)
        folderHandle = fcntl(other.folderHandle, F_DUPFD_CLOEXEC, 0);
}

ZuDirectoryEntries& ZuDirectoryEntries::operator=(const ZuDirectoryEntries& other)
{
    if (this == &other)
        return *this;
    int copy = other.folderHandle >= 0 ? fcntl(other.folderHandle, F_DUPFD_CLOEXEC, 0) : -1;
    if (folderHandle >= 0)
        ::close(folderHandle);
    folderHandle = copy;
    names = other.names;
    nextIndex = other.nextIndex;
    return *this;
}

ZuDirectoryEntries::~ZuDirectoryEntries()
{
    if (folderHandle >= 0)
        ::close(folderHandle);
}

bool ZuDirectoryEntries::nextEntry(ZuFileInfo& info)
{
    // The index moves on before the status is asked, so a name that has vanished is passed over
    // and not tried again.
    while (folderHandle >= 0 && nextIndex < names.size()) {
        const std::string& name = names[nextIndex++];
        os::FileStatus status;
        if (!os::statusAt(folderHandle, name.c_str(), status))
            continue;
        info.set(name.c_str(), attributesOf(name, status), status.size, status.created,
                 status.accessed, status.modified);
        return true;
    }
    return false;
}
